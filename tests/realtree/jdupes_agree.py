#!/usr/bin/env python3
"""Pilvar's exact duplicate groups against jdupes' on a real tree nobody generated.

Usage: jdupes_agree.py [PILVAR_BIN] [TREE]
  PILVAR_BIN  the built program (default: $PILVAR_BIN)
  TREE        the tree to compare on, read only (default: $PILVAR_REALTREE or /usr/share)

Runs `pilvar scan TREE` and `pilvar dedupe` with a temporary PILVAR_HOME and HOME (the
user's own inventory is never touched), runs `jdupes -r TREE`, and compares the two
partitions of byte-identical files. A file is identified by its device and inode, so hard
links and symbolic links name one file on both sides.

Differences that follow from the two tools' documented rules, taken out before comparing:
  - Names Pilvar's ignore rules skip by default (hidden names, the default ignore patterns
    such as *.tmp, office lock files) and its excluded paths: jdupes reads them, Pilvar
    does not inventory them. Files reached only through such names leave the comparison.
  - Files reached only through symbolic links: jdupes skips symbolic links (without -s);
    Pilvar records a link as a name of its target, but leaves a file out of the exact tier
    when its only scanned names are links (the file itself lies outside the scanned
    names), so neither side groups it.
  - Empty files: neither side groups them (jdupes without -z, Pilvar by design).
Anything else is a disagreement, and so is a Pilvar group holding two names of one file.

Prints "skipped: ..." and exits 0 when the tree or jdupes is missing; exits 1 on any
disagreement, 2 when Pilvar itself fails.
"""

import fnmatch
import json
import os
import shutil
import sqlite3
import stat
import subprocess
import sys
import tempfile
import time

DEFAULT_TREE = "/usr/share"
ALWAYS_IGNORED = ["~$*", ".~lock.*#"]
DEFAULT_IGNORE = [".DS_Store", "Thumbs.db", ".Spotlight-V100", ".Trashes", ".fseventsd",
                  "@eaDir", "~$*", "*.tmp"]
SHOW = 10  # examples printed per kind of disagreement


def ignored(name, patterns, ignore_hidden):
    """Pilvar's should_ignore: hidden names, the always-ignored globs, then each pattern."""
    if ignore_hidden and name.startswith("."):
        return True
    for g in ALWAYS_IGNORED:
        if fnmatch.fnmatchcase(name, g):
            return True
    for p in patterns:
        if any(c in p for c in "*?["):
            if fnmatch.fnmatchcase(name, p):
                return True
        elif name == p:
            return True
    return False


def physical_id(path):
    try:
        st = os.stat(path)
    except OSError:
        return None
    return (st.st_dev, st.st_ino)


def walk_universes(tree, patterns, ignore_hidden, excluded):
    """The files each tool reads, as physical ids of non-empty regular files reached by a
    name that is not a symbolic link (neither tool follows links to folders by default):
    jdupes every such name, Pilvar those its ignore rules and exclusions keep."""
    seen_jdupes, seen_pilvar = set(), set()
    stack = [(tree, False)]
    while stack:
        folder, skipped = stack.pop()
        try:
            entries = list(os.scandir(folder))
        except OSError:
            continue
        for e in entries:
            try:
                st = e.stat(follow_symlinks=False)
            except OSError:
                continue
            skip = skipped or ignored(e.name, patterns, ignore_hidden)
            if stat.S_ISDIR(st.st_mode):
                stack.append((e.path, skip or os.path.normpath(e.path) in excluded))
            elif stat.S_ISREG(st.st_mode) and st.st_size > 0:
                seen_jdupes.add((st.st_dev, st.st_ino))
                if not skip:
                    seen_pilvar.add((st.st_dev, st.st_ino))
    return seen_jdupes, seen_pilvar


def jdupes_groups(jdupes, tree):
    out = subprocess.run([jdupes, "-r", "-q", "-0", tree], stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, check=False).stdout
    groups = []
    for chunk in out.split(b"\0\0"):
        names = [os.fsdecode(n) for n in chunk.split(b"\0") if n]
        if len(names) >= 2:
            groups.append(names)
    return groups


def pilvar_groups(pilvar, tree, work):
    home = os.path.join(work, "support")
    env = dict(os.environ, PILVAR_HOME=home, HOME=os.path.join(work, "home"))
    os.makedirs(env["HOME"])
    for args in (["scan", tree], ["dedupe"]):
        r = subprocess.run([pilvar] + args, env=env, stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, check=False)
        if r.returncode != 0:
            print(f"FAIL: pilvar {' '.join(args)} exited {r.returncode}")
            print(r.stdout.decode(errors="replace")[-2000:])
            sys.exit(2)
    settings = {}
    try:
        with open(os.path.join(home, "config.json"), encoding="utf-8") as f:
            settings = json.load(f)
    except (OSError, ValueError):
        pass
    db = sqlite3.connect(f"file:{os.path.join(home, 'pilvar.db')}?mode=ro", uri=True)
    rows = db.execute(
        "SELECT m.group_id, d.mount_path, f.relative_path FROM duplicate_groups g"
        " JOIN duplicate_members m ON m.group_id = g.id JOIN files f ON f.id = m.file_id"
        " JOIN drives d ON d.id = f.drive_id"
        " WHERE g.match_level = 'exact' AND f.is_present = 1 ORDER BY m.group_id, m.id")
    groups = {}
    for gid, mount, rel in rows:
        groups.setdefault(gid, []).append(mount if rel == "." else os.path.join(mount, rel))
    db.close()
    return [g for g in groups.values() if len(g) >= 2], settings


def as_ids(groups):
    """Each group as the set of its files' physical ids, and the groups naming a file twice."""
    out, twice = [], []
    for g in groups:
        ids = [physical_id(p) for p in g]
        ids = [i for i in ids if i is not None]
        if len(set(ids)) != len(ids):
            twice.append(g)
        out.append(frozenset(ids))
    return out, twice


def main(argv):
    pilvar = argv[1] if len(argv) > 1 else os.environ.get("PILVAR_BIN", "")
    tree = argv[2] if len(argv) > 2 else os.environ.get("PILVAR_REALTREE", DEFAULT_TREE)
    jdupes = shutil.which("jdupes") or ("/usr/bin/jdupes" if os.path.exists("/usr/bin/jdupes")
                                        else None)
    if not os.path.isdir(tree):
        print(f"skipped: the tree {tree} is absent")
        return 0
    if jdupes is None:
        print("skipped: jdupes is not installed")
        return 0
    if not pilvar or not os.access(pilvar, os.X_OK):
        print(f"FAIL: no runnable pilvar (give its path, or set PILVAR_BIN): {pilvar!r}")
        return 2
    tree = os.path.realpath(tree)

    started = time.monotonic()
    with tempfile.TemporaryDirectory(prefix="pilvar-realtree-") as work:
        p_raw, settings = pilvar_groups(pilvar, tree, work)
    p_seconds = time.monotonic() - started
    started = time.monotonic()
    j_raw = jdupes_groups(jdupes, tree)
    j_seconds = time.monotonic() - started

    patterns = settings.get("ignore_patterns", DEFAULT_IGNORE)
    ignore_hidden = settings.get("ignore_hidden", True)
    excluded = {os.path.normpath(os.path.expanduser(p)) for p in settings.get("excluded_paths", [])}
    seen_jdupes, seen_pilvar = walk_universes(tree, patterns, ignore_hidden, excluded)

    p_ids, twice = as_ids(p_raw)
    j_ids, _ = as_ids(j_raw)
    # Pilvar grouping a file its own rules leave out is a fault, not a difference of rules.
    outside_rules = [g for g, ids in zip(p_raw, p_ids) if not ids <= seen_pilvar]
    common = seen_jdupes & seen_pilvar

    def restrict(groups):
        out = set()
        for ids in groups:
            kept = ids & common
            if len(kept) >= 2:
                out.add(frozenset(kept))
        return out

    p_cmp, j_cmp = restrict(p_ids), restrict(j_ids)
    only_p = sorted(p_cmp - j_cmp, key=len, reverse=True)
    only_j = sorted(j_cmp - p_cmp, key=len, reverse=True)
    names = {}
    for g in p_raw + j_raw:
        for path in g:
            names.setdefault(physical_id(path), path)

    def files(groups):
        return sum(len(g) for g in groups)

    print(f"tree: {tree}")
    print(f"pilvar: {len(p_raw)} exact groups, {files(p_raw)} files ({p_seconds:.1f} s scan+dedupe)")
    print(f"jdupes: {len(j_raw)} groups, {files(j_raw)} files ({j_seconds:.1f} s)")
    print(f"left out by the rules above: {len(seen_jdupes - seen_pilvar)} files jdupes reads under"
          f" names Pilvar ignores; {len(seen_pilvar - seen_jdupes)} the other way")
    print(f"compared: pilvar {len(p_cmp)} groups, jdupes {len(j_cmp)} groups,"
          f" {len(p_cmp & j_cmp)} equal")
    failures = 0
    for title, groups in (("only in pilvar", only_p), ("only in jdupes", only_j)):
        failures += len(groups)
        print(f"disagreements, {title}: {len(groups)}")
        for ids in groups[:SHOW]:
            print("   ", sorted(names.get(i, str(i)) for i in ids))
    for title, groups in (("pilvar groups naming one file twice", twice),
                          ("pilvar groups with files its own rules leave out", outside_rules)):
        failures += len(groups)
        print(f"disagreements, {title}: {len(groups)}")
        for g in groups[:SHOW]:
            print("   ", sorted(g))
    print("agree" if failures == 0 else f"DISAGREE: {failures}")
    return 0 if failures == 0 else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
