#!/usr/bin/env python3
"""Prints the table of bench/media/run.sh (median wall and CPU times, ratios, peak memory),
checks the targets, and checks that every resized copy shares a similar group with its
original. Exits non-zero when a copy is not grouped with its original."""
import json
import os
import re
import statistics
import sys


def parse_time_v(path):
    """Every run of `/usr/bin/time -v` in the file: (wall s, cpu s, max RSS MiB)."""
    runs, cur = [], {}
    for line in open(path, encoding="utf-8"):
        line = line.strip()
        if line == "--":
            runs.append((cur["wall"], cur["user"] + cur["sys"], cur["rss"] / 1024))
            cur = {}
        elif line.startswith("Elapsed (wall clock) time"):
            parts = [float(p) for p in line.rsplit(" ", 1)[1].split(":")]
            cur["wall"] = sum(p * 60 ** i for i, p in enumerate(reversed(parts)))
        elif line.startswith("User time (seconds):"):
            cur["user"] = float(line.split(":")[1])
        elif line.startswith("System time (seconds):"):
            cur["sys"] = float(line.split(":")[1])
        elif line.startswith("Maximum resident set size (kbytes):"):
            cur["rss"] = int(line.split(":")[1])
    return runs


def load_before(out):
    """The one-minute load average when the run started."""
    line = open(os.path.join(out, "load")).readline()
    return float(line.split(":")[1].split()[0])


def scene_of(relpath):
    m = re.search(r"s(\d+)(-resized)?\.jpg$", relpath)
    return int(m.group(1)) if m else None


def similar_check(out, scenes):
    group_of = {}
    for line in open(os.path.join(out, "similar.tsv"), encoding="utf-8"):
        gid, rel = line.rstrip("\n").split("\t", 1)
        group_of[rel] = gid
    missing = []
    for i in range(scenes):
        orig, copy = f"originals/s{i:04d}.jpg", f"resized/s{i:04d}-resized.jpg"
        if orig not in group_of or group_of.get(orig) != group_of.get(copy):
            missing.append(i)
    members = {}
    for rel, gid in group_of.items():
        members.setdefault(gid, set()).add(scene_of(rel))
    mixed = sum(1 for s in members.values() if len(s) > 1)
    return missing, len(members), mixed


def findimagedupes_pairs(out, corpus, scenes):
    path = os.path.join(out, "findimagedupes.out")
    found = 0
    for line in open(path, encoding="utf-8"):
        names = {os.path.relpath(p, corpus) for p in line.split()}
        found += sum(1 for i in range(scenes) if f"originals/s{i:04d}.jpg" in names
                     and f"resized/s{i:04d}-resized.jpg" in names)
    return found


def main():
    out, corpus, scenes = sys.argv[1], sys.argv[2], int(sys.argv[3])
    names = ["pilvar_media", "engine_extract", "findimagedupes", "vipsthumbnail",
             "vipsthumbnail_x2", "pilvar_thumbs", "pilvar_thumbs_x1"]
    fig = {}
    for n in names:
        p = os.path.join(out, n + ".time")
        if os.path.exists(p):
            runs = parse_time_v(p)
            fig[n] = (statistics.median(r[0] for r in runs), statistics.median(r[1] for r in runs),
                      max(r[2] for r in runs))
    photos = sum(1 for _ in open(os.path.join(out, "photos.list")))

    print(f"\n{photos} photos ({scenes} 12 MP originals + their resized copies), "
          f"medians of {len(parse_time_v(os.path.join(out, 'findimagedupes.time')))} runs")
    print(f"{'tool':<18}{'wall s':>9}{'cpu s':>9}{'cpu/wall':>10}{'photos/s':>10}{'RSS MB':>9}")
    for n, (wall, cpu, rss) in fig.items():
        print(f"{n:<18}{wall:>9.2f}{cpu:>9.2f}{cpu / wall:>10.2f}{photos / wall:>10.1f}{rss:>9.1f}")

    engine = [json.loads(l) for l in open(os.path.join(out, "engine_extract.runs")) if l.strip()]
    ext = statistics.median(r["extract_s"] for r in engine)
    ext_cpu = statistics.median(r["extract_cpu_s"] for r in engine)
    last = engine[-1]
    print(f"\nengine extract phase: {ext:.2f} s (cpu {ext_cpu:.2f} s, cpu/wall {ext_cpu / ext:.2f}),"
          f" {last['workers']} workers, processed {last['processed']}, perceptual hashes "
          f"{last['perceptual_hashed']}, errors {last['errors']}")

    print("\ntargets (ratio = peer time / Pilvar time):")
    fid = fig["findimagedupes"][0]
    media = "pilvar_media" if "pilvar_media" in fig else "engine_extract"
    wall, cpu, _ = fig[media]
    verdict = lambda ok: "ok" if ok else "MISSED"
    r = fid / wall
    print(f"  media extraction ({media})  {r:.2f}x findimagedupes (target >= 3.0): {verdict(r >= 3)}")
    if media != "engine_extract":
        print(f"  media extraction (engine)  {fid / fig['engine_extract'][0]:.2f}x findimagedupes")
    fcpu = fig["findimagedupes"][1]
    print(f"  media extraction CPU time  {fcpu / cpu:.2f}x less than findimagedupes")
    shares = sorted((r["thread_cpu_s"] for r in engine), key=lambda t: sum(t))[len(engine) // 2]
    split = len(shares) >= 2 and shares[1] >= 0.3 * ext_cpu
    both = cpu / wall
    busy = load_before(out) > os.cpu_count()
    print(f"  media extraction on both cores: busiest threads "
          f"{', '.join(f'{t:.1f}' for t in shares[:3])} s of {ext_cpu:.1f} s CPU "
          f"(two decoders sharing the work: {verdict(split)}); {media} cpu/wall {both:.2f}"
          + (f" (load {load_before(out):.1f} on {os.cpu_count()} cores: other work held it down)"
             if busy else ""))
    th = fig["pilvar_thumbs"][0]
    r = fig["vipsthumbnail"][0] / th
    print(f"  thumbnails                 {r:.2f}x vipsthumbnail (target >= 0.8): {verdict(r >= 0.8)}")
    print(f"  thumbnails                 {fig['vipsthumbnail_x2'][0] / th:.2f}x vipsthumbnail x2 "
          "(two processes)")
    print(f"  thumbnails, one caller     {fig['vipsthumbnail'][0] / fig['pilvar_thumbs_x1'][0]:.2f}x "
          "vipsthumbnail")
    print(f"  peak RSS: pilvar media {fig[media][2]:.0f} MB, pilvar thumbs "
          f"{fig['pilvar_thumbs'][2]:.0f} MB, findimagedupes {fig['findimagedupes'][2]:.0f} MB, "
          f"vipsthumbnail {fig['vipsthumbnail'][2]:.0f} MB")

    source = open(os.path.join(out, "similar.source")).read().strip()
    missing, groups, mixed = similar_check(out, scenes)
    print(f"\nsimilar groups ({source}): {groups} groups, {mixed} mixing different scenes")
    print(f"  resized copy grouped with its original: {scenes - len(missing)} of {scenes}"
          + ("" if not missing else f"; NOT for scenes {missing[:20]}"))
    print(f"  findimagedupes paired {findimagedupes_pairs(out, corpus, scenes)} of {scenes}")
    sys.exit(1 if missing else 0)


if __name__ == "__main__":
    main()
