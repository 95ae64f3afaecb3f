#!/usr/bin/env python3
"""Undoes a reconcile run of the benchmark: removes every file its reports list as copied
("To" column, status done) and the reports themselves.

With --lists OUT A B it instead writes OUT/a_to_b.list and OUT/b_to_a.list (source paths
relative to A and B) for rsync and prints the bytes copied, and removes nothing."""
import csv
import glob
import os
import sys


def reports(home):
    return sorted(glob.glob(os.path.join(home, "**", "compare-reconcile-*.csv"), recursive=True))


def main():
    home = sys.argv[1]
    if "--lists" in sys.argv:
        out, a, b = sys.argv[sys.argv.index("--lists") + 1:][:3]
        lists = {"a": [], "b": []}
        total = 0
        for report in reports(home)[-1:]:
            for row in csv.DictReader(open(report, encoding="utf-8", newline="")):
                if row["Status"] != "done":
                    continue
                src = row["From"].lstrip("'")
                side, root = ("a", a) if src.startswith(a + os.sep) else ("b", b)
                lists[side].append(os.path.relpath(src, root))
                total += int(row["Size (bytes)"])
        for side, name in (("a", "a_to_b.list"), ("b", "b_to_a.list")):
            with open(os.path.join(out, name), "w", encoding="utf-8") as f:
                f.writelines(p + "\n" for p in lists[side])
        print(total)
        return
    for report in reports(home):
        for row in csv.DictReader(open(report, encoding="utf-8", newline="")):
            if row["Status"] == "done" and row["To"]:
                try:
                    os.remove(row["To"].lstrip("'"))
                except FileNotFoundError:
                    pass
        os.remove(report)


if __name__ == "__main__":
    main()
