#!/usr/bin/env python3
"""Similar images on a real tree: the GTK icon theme's 64x64 and 96x96 icons.

Copies both sizes of /usr/share/icons/Adwaita into a temporary tree, runs `pilvar scan`,
`pilvar media` and `pilvar dedupe` there with a temporary PILVAR_HOME and HOME, and reads
the similar-image groups from the inventory. Every icon is drawn at both sizes under one
file name, so a group is sound when all its members carry one icon name, or names that the
theme gives the very same picture (equal pixels at both sizes); any other group puts
different pictures together and fails the check.

Prints the number of similar groups, the largest group, the groups that mix names and how
many of the same-name 64/96 pairs were grouped together.

Usage: tests/realtree/icons_similar.py [PILVAR]   (default: $PILVAR_BIN, else build/pilvar)
Environment: PILVAR_ICON_THEME (default /usr/share/icons/Adwaita).
Exit status: 0 when no group is a giant one and no more groups mix names than measured
(MIXED_GROUPS_MAX), or when the icon theme is absent (a "skipped:" line says so); 1 when
either bound is broken; 2 when pilvar fails.
"""
import hashlib
import os
import shutil
import sqlite3
import struct
import subprocess
import sys
import tempfile
import time
import zlib
from collections import Counter

SIZES = ("64x64", "96x96")

# What the check holds the similar tier to on Debian 12's theme (adwaita-icon-theme 43).
# The giant groups (one of 852 different monochrome icons) came from hashes of pictures with
# hardly any low-frequency content all falling within the threshold of one another; no group
# of the sound rule holds more than the ten icons of one family (the user-status glyphs).
LARGEST_GROUP_MAX = 12
# The 64-bit hash alone cannot tell apart variants of one glyph (battery levels, signal
# strengths, faces, zoom in and out): 48 groups mixed names with it. The grey picture kept
# beside each hash now keeps them apart. The 7 groups left each hold one picture that the
# theme draws under several names with a few pixels changed (folder-videos and
# emblem-videos, go-home and user-home, network-cellular and network-cellular-connected,
# three drawings of the "shared" emblem, ...): no cell of their 16 x 16 pictures differs by
# more than a hard-edged glyph's two sizes do, so grouping them is right by eye, though not
# pixel-equal by this check's rule. A ratchet: lower it as the tier gets sharper, never
# raise it.
MIXED_GROUPS_MAX = 7


def icon_name(relative_path):
    """The icon's own name: the file name, which both sizes share."""
    return os.path.basename(relative_path)


def png_pixels(path):
    """The decoded samples of a non-interlaced 8-bit PNG (bytes), or the file's bytes for
    any other kind: enough to tell two files that show the very same picture."""
    data = open(path, "rb").read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        return data
    pos, idat, header = 8, [], None
    while pos + 8 <= len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat.append(body)
        pos += 12 + length
    width, height, depth, colour, _, _, interlace = header
    channels = {0: 1, 2: 3, 4: 2, 6: 4}.get(colour)
    if depth != 8 or interlace or not channels:
        return data
    raw = zlib.decompress(b"".join(idat))
    stride, bpp = width * channels, channels
    out, prev = bytearray(), bytearray(stride)
    for y in range(height):
        kind = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - bpp] if i >= bpp else 0
            b = prev[i]
            c = prev[i - bpp] if i >= bpp else 0
            if kind == 1:
                line[i] = (line[i] + a) & 255
            elif kind == 2:
                line[i] = (line[i] + b) & 255
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                pred = a if pa <= pb and pa <= pc else (b if pb <= pc else c)
                line[i] = (line[i] + pred) & 255
        out += line
        prev = line
    return bytes([colour]) + struct.pack(">II", width, height) + bytes(out)


def picture_names(tree, wanted):
    """Icon name -> the name that stands for its picture: the theme draws some pictures under
    several names (go-home and user-home), so names whose files show the very same pixels
    at every size are one picture, named by the first of them."""
    by_name = {}
    for size in SIZES:
        seen = {}
        for dirpath, _, files in os.walk(os.path.join(tree, size)):
            for f in files:
                if f not in wanted:
                    continue  # decoding in Python is slow: only names that need it
                digest = hashlib.sha256(png_pixels(os.path.join(dirpath, f))).hexdigest()
                seen.setdefault(digest, []).append(f)
        for names in seen.values():
            for n in names:
                by_name.setdefault(n, set()).add(frozenset(names))
    # Two names are one picture when they share their pixels at both sizes.
    return {n: min(frozenset.intersection(*classes)) for n, classes in by_name.items()}


def run(pilvar, args, env):
    done = subprocess.run([pilvar, *args], env=env, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, text=True)
    if done.returncode != 0:
        print(f"FAIL: pilvar {' '.join(args)} exited {done.returncode}:\n{done.stdout}")
        sys.exit(2)
    return done.stdout


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    root = os.path.dirname(os.path.dirname(here))
    pilvar = (sys.argv[1] if len(sys.argv) > 1
              else os.environ.get("PILVAR_BIN") or os.path.join(root, "build", "pilvar"))
    theme = os.environ.get("PILVAR_ICON_THEME", "/usr/share/icons/Adwaita")
    missing = [s for s in SIZES if not os.path.isdir(os.path.join(theme, s))]
    if missing:
        print(f"skipped: icon theme {theme} has no {' or '.join(missing)} folder "
              "(Debian package adwaita-icon-theme)")
        return 0
    if not os.access(pilvar, os.X_OK):
        print(f"FAIL: no pilvar program at {pilvar} (give its path or set PILVAR_BIN)")
        return 2

    started = time.monotonic()
    with tempfile.TemporaryDirectory(prefix="pilvar-icons-") as work:
        tree = os.path.join(work, "icons")
        for size in SIZES:
            shutil.copytree(os.path.join(theme, size), os.path.join(tree, size), symlinks=False)
        env = dict(os.environ, PILVAR_HOME=os.path.join(work, "home", "state"),
                   HOME=os.path.join(work, "home"))
        os.makedirs(env["PILVAR_HOME"])
        run(pilvar, ["scan", tree], env)
        run(pilvar, ["media"], env)
        run(pilvar, ["dedupe"], env)

        db = sqlite3.connect(os.path.join(env["PILVAR_HOME"], "pilvar.db"))
        images = db.execute("SELECT COUNT(*), COUNT(m.perceptual_hash) FROM files f"
                            " LEFT JOIN media_metadata m ON m.file_id = f.id"
                            " WHERE f.category = 'image' AND f.is_present = 1").fetchone()
        groups = {}
        for group_id, rel in db.execute(
                "SELECT g.id, f.relative_path FROM duplicate_groups g"
                " JOIN duplicate_members m ON m.group_id = g.id"
                " JOIN files f ON f.id = m.file_id"
                " WHERE g.match_level = 'similar' ORDER BY g.id, m.id"):
            groups.setdefault(group_id, []).append(rel)
        db.close()
        several = set()
        for members in groups.values():
            names = {icon_name(r) for r in members}
            if len(names) > 1:
                several |= names
        picture = picture_names(tree, several)

    pairs = Counter()
    names_total = set()
    mixed = []
    for members in groups.values():
        names = {icon_name(r) for r in members}
        if len({picture.get(n, n) for n in names}) > 1:
            mixed.append(members)
        else:
            sizes = {r.split("/", 1)[0] for r in members}
            if sizes == set(SIZES):
                pairs.update(names)
    for dirpath, _, files in os.walk(os.path.join(theme, SIZES[0])):
        names_total.update(f for f in files if os.path.exists(
            os.path.join(theme, SIZES[1], os.path.relpath(dirpath, os.path.join(theme, SIZES[0])), f)))

    largest = max((len(m) for m in groups.values()), default=0)
    print(f"icons: {images[0]} images, {images[1]} with a perceptual hash for matching")
    print(f"similar groups: {len(groups)}; largest: {largest} files")
    print(f"same-name 64/96 pairs grouped: {len(pairs)} of {len(names_total)}")
    print(f"groups mixing different icons: {len(mixed)}")
    for members in mixed[:20]:
        print("  mixed: " + ", ".join(sorted(members)[:8]) + (" ..." if len(members) > 8 else ""))
    print(f"time: {time.monotonic() - started:.1f} s")
    failed = False
    if largest > LARGEST_GROUP_MAX:
        print(f"FAIL: a similar group of {largest} files (at most {LARGEST_GROUP_MAX} expected): "
              "unrelated pictures are being gathered under one seed again")
        failed = True
    if len(mixed) > MIXED_GROUPS_MAX:
        print(f"FAIL: {len(mixed)} similar groups put different icons together "
              f"(at most {MIXED_GROUPS_MAX}, the count when the rule was last measured)")
        failed = True
    if failed:
        return 1
    print("ok: no giant group, and no more mixed groups than measured"
          + ("" if mixed else "; every similar group holds one icon"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
