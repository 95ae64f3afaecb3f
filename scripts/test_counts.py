#!/usr/bin/env python3
"""Reads one test runner's result file and prints "PASSED FAILED SKIPPED" for scripts/test.sh.

Usage: test_counts.py ctest|gtest|vitest|tap FILE

The rule for every runner: a test that did not run counts as failed, unless it skipped on
purpose (GTEST_SKIP, a disabled CTest test, a skipped or to-do web or browser test). So a test
program that was not built, a web test file that failed to import and a cancelled browser test
each count as failed.
"""
import json
import re
import sys
import xml.etree.ElementTree as ET

# CTest writes every test that did not run as status="notrun" with a <skipped> message that
# tells a deliberate skip (GoogleTest's SKIPPED mark matched, the skip exit code) from a test
# that could not run (a missing program, a failed fixture). Disabled tests are "disabled".
CTEST_DELIBERATE_SKIPS = ("SKIP_REGULAR_EXPRESSION_MATCHED", "SKIP_RETURN_CODE", "Disabled")


def ctest(path):
    root = ET.parse(path).getroot()
    p = f = s = 0
    for case in root.iter("testcase"):
        skip = case.find("skipped")
        status = case.get("status")
        if case.find("failure") is not None or case.find("error") is not None or status == "fail":
            f += 1
        elif status == "disabled":
            s += 1
        elif skip is not None or status == "notrun":
            message = skip.get("message", "") if skip is not None else ""
            if message.startswith(CTEST_DELIBERATE_SKIPS):
                s += 1
            else:
                f += 1
        else:
            p += 1
    return p, f, s


def gtest(path):
    root = ET.parse(path).getroot()
    p = f = s = 0
    for case in root.iter("testcase"):
        if case.find("failure") is not None or case.find("error") is not None:
            f += 1
        elif case.find("skipped") is not None or case.get("result") == "skipped":
            s += 1
        elif case.get("status") == "notrun":
            s += 1  # a DISABLED_ test: skipped on purpose
        else:
            p += 1
    return p, f, s


def vitest(path):
    with open(path, encoding="utf-8") as fh:
        r = json.load(fh)
    p = int(r.get("numPassedTests", 0))
    f = int(r.get("numFailedTests", 0))
    s = int(r.get("numPendingTests", 0)) + int(r.get("numTodoTests", 0))
    # A file that failed to import or to collect has no failed test of its own: count it once.
    for suite in r.get("testResults", []):
        if suite.get("status") == "failed" and not any(
                a.get("status") == "failed" for a in suite.get("assertionResults", [])):
            f += 1
    return p, f, s


def tap(path):
    with open(path, encoding="utf-8", errors="replace") as fh:
        text = fh.read()
    summary = {k: int(v) for k, v in re.findall(r"^# (tests|pass|fail|cancelled|skipped|todo) (\d+)$", text, re.M)}
    if "pass" not in summary or "fail" not in summary:
        return 0, 1, 0  # the run ended before its summary
    return (summary["pass"], summary["fail"] + summary.get("cancelled", 0),
            summary.get("skipped", 0) + summary.get("todo", 0))


if __name__ == "__main__":
    kind, path = sys.argv[1], sys.argv[2]
    try:
        counts = {"ctest": ctest, "gtest": gtest, "vitest": vitest, "tap": tap}[kind](path)
    except (OSError, ValueError, ET.ParseError) as e:
        print(f"test_counts: cannot read {path}: {e}", file=sys.stderr)
        counts = (0, 1, 0)
    print(*counts)
