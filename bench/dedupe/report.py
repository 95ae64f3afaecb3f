#!/usr/bin/env python3
"""Checks every tool's exact duplicate groups against the corpus generator's truth and
prints the timing table of bench/dedupe/run.sh (medians, ratios to jdupes, peak RSS)."""
import collections
import json
import os
import statistics
import sys


def truth_groups(manifest):
    by_sha = collections.defaultdict(set)
    inodes = collections.defaultdict(set)
    for line in open(manifest, encoding="utf-8"):
        sha, size, inode, rel = line.rstrip("\n").split("\t", 3)
        if int(size) > 0:
            by_sha[sha].add(rel)
            inodes[sha].add(inode)
    return {frozenset(p) for s, p in by_sha.items() if len(inodes[s]) >= 2}


def rel(path, corpus):
    return os.path.relpath(path, corpus)


def jdupes_groups(path, corpus):
    groups, cur = set(), []
    for line in open(path, encoding="utf-8", errors="surrogateescape"):
        line = line.rstrip("\n")
        if line:
            cur.append(rel(line, corpus))
        elif cur:
            groups.add(frozenset(cur))
            cur = []
    if cur:
        groups.add(frozenset(cur))
    return groups


def rmlint_groups(path, corpus):
    by = collections.defaultdict(set)
    for item in json.load(open(path, encoding="utf-8", errors="surrogateescape")):
        if item.get("type") == "duplicate_file":
            by[(item["checksum"], item["size"])].add(rel(item["path"], corpus))
    return {frozenset(v) for v in by.values() if len(v) >= 2}


def rdfind_groups(path, corpus):
    by = collections.defaultdict(set)
    for line in open(path, encoding="utf-8", errors="surrogateescape"):
        if line.startswith("#") or not line.strip():
            continue
        parts = line.rstrip("\n").split(" ", 7)
        by[abs(int(parts[1]))].add(rel(parts[7], corpus))
    return {frozenset(v) for v in by.values() if len(v) >= 2}


def pilvar_groups(path, _corpus):
    by = collections.defaultdict(set)
    for line in open(path, encoding="utf-8", errors="surrogateescape"):
        gid, relpath = line.rstrip("\n").split("\t", 1)
        by[gid].add(relpath)
    return {frozenset(v) for v in by.values()}


def main():
    out, corpus, manifest = sys.argv[1:4]
    truth = truth_groups(manifest)
    times = {}
    for line in open(os.path.join(out, "times")):
        name, wall, cpu, rss = line.split()
        times[name] = (float(wall), float(cpu), int(rss) / 1024)
    readers = {
        "jdupes": (jdupes_groups, "jdupes.out"),
        "rmlint": (rmlint_groups, "rmlint.json"),
        "rdfind": (rdfind_groups, "rdfind.txt"),
        "pilvar_fresh": (pilvar_groups, "pilvar_fresh.tsv"),
        "pilvar_again": (pilvar_groups, "pilvar_again.tsv"),
    }
    readers = {k: v for k, v in readers.items() if k in times}
    base = times["jdupes"][0]
    print(f"\ntruth: {len(truth)} exact groups, {sum(len(g) for g in truth)} files")
    print(f"{'tool':<14}{'wall s':>9}{'cpu s':>9}{'x jdupes':>10}{'RSS MB':>9}  groups")
    ok_all = True
    for name, (read, fname) in readers.items():
        got = read(os.path.join(out, fname), corpus)
        ok = got == truth
        ok_all &= ok
        verdict = "same as truth" if ok else (
            f"DIFFER: {len(got - truth)} extra, {len(truth - got)} missing")
        wall, cpu, rss = times[name]
        print(f"{name:<14}{wall:>9.2f}{cpu:>9.2f}{wall / base:>10.2f}{rss:>9.1f}  {verdict}")

    def phases(name):
        path = os.path.join(out, name + ".json")
        return json.load(open(path)) if os.path.exists(path) else None

    fresh, again = phases("phases_fresh"), phases("phases_again")
    if fresh and again:
        print("\none run inside one process (bench_dedupe), for the phase times:")
        for label, r in (("fresh", fresh), ("again", again)):
            d, c = r["detect_s"], r["detect_cpu_s"]
            print(f"  {label}: scan {r['scan_s']:.2f} s, detect {d:.2f} s "
                  f"(cpu {c:.2f} s, cpu/wall {c / d if d else 0:.2f}), "
                  f"files hashed {r['files_hashed']}, exact groups {r['exact_groups']}, "
                  f"similar_asset groups {r['similar_asset_groups']}")
    rss_max = max(times["pilvar_fresh"][2], times["pilvar_again"][2])
    files = sum(1 for _ in open(manifest, encoding="utf-8"))
    fresh_target = 1.5 if files <= 30000 else 1.0 if files <= 300000 else 1.2
    print("\ntargets:")
    cold = os.environ.get("BENCH_COLD") == "1"
    print("  (cold page cache before every run)" if cold else "  (warm page cache)")
    print(f"  pilvar scan + dedupe, fresh   {times['pilvar_fresh'][0] / base:.2f}x jdupes "
          f"(target <= {1.0 if cold else fresh_target})")
    print(f"  the same again, unchanged     {times['pilvar_again'][0] / base:.2f}x jdupes "
          "(target <= 0.3)")
    print(f"  peak RSS                      {rss_max:.0f} MB (target <= 250)")
    sys.exit(0 if ok_all else 1)


if __name__ == "__main__":
    main()
