#!/usr/bin/env python3
"""Checks Pilvar's buckets against the truth computed from the two manifests and prints the
timing table of bench/compare/run.sh (medians, ratios to the peers, peak RSS).

Truth, by the comparison's own definitions: an A file is matched when its content exists
anywhere in B; one-sided otherwise; one-sided files of both sides at the same relative path
are conflicts and leave the one-sided lists. Empty files count as content like any other."""
import os
import re
import sys


def manifest(path):
    out = {}
    for line in open(path, encoding="utf-8"):
        digest, size, _inode, rel = line.rstrip("\n").split("\t", 3)
        out[rel] = (digest, int(size))
    return out


def truth(a, b):
    a_sha = {d for d, _ in a.values()}
    b_sha = {d for d, _ in b.values()}
    matched = sum(1 for d, _ in a.values() if d in b_sha)
    a_one = {r for r, (d, _) in a.items() if d not in b_sha}
    b_one = {r for r, (d, _) in b.items() if d not in a_sha}
    conflicts = a_one & b_one
    return {"matched": matched, "a_only": len(a_one - conflicts), "b_only": len(b_one - conflicts),
            "conflicts": len(conflicts)}


def pilvar_buckets(text):
    num = lambda label: int(re.search(label + r" \.+ ([\d,]+)", text).group(1).replace(",", ""))
    return {"matched": num("Matched"), "a_only": num("In A only"), "b_only": num("In B only"),
            "conflicts": num("Conflicts")}


def main():
    out, a_manifest, b_manifest = sys.argv[1:4]
    times = {}
    for line in open(os.path.join(out, "times")):
        name, wall, cpu, rss = line.split()
        times[name] = (float(wall), float(cpu), int(rss) / 1024)
    want = truth(manifest(a_manifest), manifest(b_manifest))
    ok = True
    for name in ("pilvar_first", "pilvar_again"):
        got = pilvar_buckets(open(os.path.join(out, name + ".out"), encoding="utf-8").read())
        same = got == want
        ok &= same
        print("%-14s buckets %s%s" % (name, "equal to the truth" if same else "DIFFER",
                                      "" if same else ": got %s, want %s" % (got, want)))
    print("truth: %s" % want)
    print()
    print("%-16s %9s %9s %9s   %s" % ("tool", "wall s", "cpu s", "peak MB", "ratio"))
    rclone = times.get("rclone_check", (None,))[0]
    diff = times.get("diff_rq", (None,))[0]
    for name, (wall, cpu, rss) in times.items():
        ratio = ""
        if name.startswith("pilvar_") and name != "pilvar_copy" and rclone:
            ratio = "%.2fx rclone check" % (wall / rclone)
            if diff and name == "pilvar_first":
                ratio += ", %.2fx diff -rq" % (wall / diff)
        print("%-16s %9.2f %9.2f %9.0f   %s" % (name, wall, cpu, rss, ratio))
    copy = os.path.join(out, "copy_bytes")
    if os.path.exists(copy) and "pilvar_apply" in times and "rsync_copy" in times:
        nbytes = int(open(copy).read())
        p_copy = max(times["pilvar_apply"][0] - times["pilvar_again"][0], 1e-3)
        r_copy = times["rsync_copy"][0]
        print()
        print("reconcile (both): %.1f MB copied; Pilvar %.1f MB/s (apply minus a compare), "
              "rsync -a %.1f MB/s: %.2fx rsync's throughput"
              % (nbytes / 1e6, nbytes / 1e6 / p_copy, nbytes / 1e6 / r_copy, r_copy / p_copy))
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
