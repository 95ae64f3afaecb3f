#!/usr/bin/env python3
"""Stamps the output lines of one `pilvar compare` run as they arrive and prints where its
time went: start-up (to the first "Scanning" line), each side's rescan, the comparison (to
the buckets), and the reconciliation of an --apply run (to its "Done" line).

Usage: pilvar compare A B [--apply] | phases.py NAME   (prints one line for NAME)"""
import sys
import time


def main():
    name = sys.argv[1]
    start = time.monotonic()
    marks = []  # (seconds since start, line)
    for line in sys.stdin:
        marks.append((time.monotonic() - start, line.rstrip("\n")))
    end = time.monotonic() - start

    def at(prefix, after=0.0):
        for t, text in marks:
            if t >= after and text.lstrip().startswith(prefix):
                return t
        return None

    scan_a = at("Scanning")
    scan_b = at("Scanning", scan_a + 1e-9) if scan_a is not None else None
    comparing = at("Comparing")
    buckets = at("A =", comparing) if comparing is not None else None
    reconciling = at("Reconciling")
    done = at("Done.", reconciling) if reconciling is not None else None
    parts = [("start-up", 0.0, scan_a), ("rescan A", scan_a, scan_b),
             ("rescan B", scan_b, comparing), ("compare", comparing, buckets),
             ("reconcile", reconciling, done)]
    shown = ["%s %.2f" % (label, b - a) for label, a, b in parts if a is not None and b is not None]
    print("%-14s %s; whole run %.2f s" % (name, ", ".join(shown), end))


if __name__ == "__main__":
    main()
