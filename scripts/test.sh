#!/usr/bin/env bash
# Installs everything the tests need, builds Pilvar, and runs every suite:
#   1. the whole tree in the sanitizer configuration (ASan + UBSan) and in Release, each
#      warning-free (a failed Release build is a failed test: the run command builds Release);
#   2. the run command itself: scripts/run.sh started with no display on a free port, the
#      printed address opened with its token, and a clean stop;
#   3. the C++ unit tests (CTest) under ASan/UBSan;
#   4. the unit tests of every module that starts threads again under ThreadSanitizer;
#   5. the web unit tests (Vitest) and the end-to-end browser tests (node --test, Chromium);
#   6. the real-tree checks under tests/realtree (each skips with a clear line where its tree
#      or its peer tool is absent).
# A test that did not run (a test program that was not built, a web test file that failed to
# import, a cancelled browser test) counts as failed; a test that skipped on purpose counts as
# skipped. Ends with one line "N passed, N failed, N skipped" totalling all stages, and exits
# non-zero on any failure.
set -uo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${PILVAR_TEST_BUILD:-$ROOT/build-sanitize}"
RELEASE_BUILD="$ROOT/build"  # where the run command builds
TSAN_BUILD="${PILVAR_TSAN_BUILD:-$ROOT/build-tsan}"
OUT="$BUILD/test-results"
passed=0
failed=0
skipped=0
status=0

fail_stage() { echo "test.sh: $1" >&2; status=1; }
# count STAGE PASSED FAILED SKIPPED
count() {
  passed=$((passed + $2)); failed=$((failed + $3)); skipped=$((skipped + $4))
  echo "== $1: $2 passed, $3 failed, $4 skipped"
  [ "$3" -eq 0 ] || fail_stage "$1: $3 failed"
}
# count_run STAGE EXIT PASSED FAILED SKIPPED: as count, for a runner that wrote its results;
# a non-zero exit with no failure in the file, or a run with no test at all, is one failure.
count_run() {
  local f=$4
  if [ "$2" -ne 0 ] && [ "$f" -eq 0 ]; then f=1; fi
  [ $(($3 + f)) -gt 0 ] || f=1
  count "$1" "$3" "$f" "$5"
}
finish() {
  [ "$failed" -eq 0 ] || status=1
  echo "${passed} passed, ${failed} failed, ${skipped} skipped"
  exit "$status"
}

bash "$ROOT/scripts/setup.sh" --with-browser || { echo "test.sh: set-up failed" >&2; failed=1; finish; }
if ! bash "$ROOT/scripts/build.sh" sanitize "$BUILD"; then
  echo "test.sh: sanitizer build failed" >&2
  failed=1
  finish
fi
mkdir -p "$OUT"

# The Release build of the whole tree, tests included, where the run command builds.
if bash "$ROOT/scripts/build.sh" Release "$RELEASE_BUILD"; then
  count "Release build" 1 0 0
else
  count "Release build" 0 1 0
fi

# The run command, as a newcomer runs it.
rm -f "$OUT/run-command.log"
python3 "$ROOT/tests/run_command/check_run_command.py" "$ROOT" 2>&1 | tee "$OUT/run-command.log"
read -r p f < <(sed -nE 's/^([0-9]+) passed, ([0-9]+) failed$/\1 \2/p' "$OUT/run-command.log" | tail -1)
if [ -z "${p:-}" ]; then p=0 f=1; fi
count "run command" "$p" "$f" 0

# C++ unit tests. CTest's own status counts too: a test whose program is missing is "not run".
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}"
rm -f "$OUT/ctest.xml" "$OUT/ctest.log"
ctest --test-dir "$BUILD" -j "$(nproc)" --output-on-failure --timeout 300 \
  --output-junit "$OUT/ctest.xml" 2>&1 | tee "$OUT/ctest.log"
ctest_rc=${PIPESTATUS[0]}
if [ -f "$OUT/ctest.xml" ]; then
  read -r p f s < <(python3 "$ROOT/scripts/test_counts.py" ctest "$OUT/ctest.xml")
  count_run "C++ unit tests (ASan/UBSan)" "$ctest_rc" "$p" "$f" "$s"
else
  count "C++ unit tests (ASan/UBSan): CTest wrote no results" 0 1 0
fi

# The modules that start threads (the guard's pool, the scan's helpers, reader pools, the
# checkpoint thread, the job runner, the media pool, the HTTP server's workers): their unit
# tests again, under ThreadSanitizer. A race report fails the binary even when its tests pass.
TSAN_MODULES=(util config database inventory duplicates media integrity backup compare library services http)
tsan_targets=()
for m in "${TSAN_MODULES[@]}"; do tsan_targets+=("pilvar_${m}_tests"); done
# Without address randomisation: ThreadSanitizer's fixed memory layout cannot cope with the
# larger randomisation of some kernels.
no_aslr=()
if setarch "$(uname -m)" -R true 2>/dev/null; then no_aslr=(setarch "$(uname -m)" -R); fi
if bash "$ROOT/scripts/build.sh" tsan "$TSAN_BUILD" "${tsan_targets[@]}"; then
  for m in "${TSAN_MODULES[@]}"; do
    exe=$(find "$TSAN_BUILD/src/pilvar" -name "pilvar_${m}_tests" -type f -perm -u+x | head -1)
    xml="$OUT/tsan-$m.xml"
    rm -f "$xml"
    if [ -z "$exe" ]; then
      count "ThreadSanitizer: pilvar_${m}_tests was not built" 0 1 0
      continue
    fi
    TSAN_OPTIONS="suppressions=$ROOT/scripts/tsan.supp:exitcode=66:second_deadlock_stack=1" \
      "${no_aslr[@]}" "$exe" --gtest_brief=1 --gtest_output="xml:$xml" >"$OUT/tsan-$m.log" 2>&1
    rc=$?
    p=0 f=0 s=0
    if [ -f "$xml" ]; then read -r p f s < <(python3 "$ROOT/scripts/test_counts.py" gtest "$xml"); fi
    # A race report, or a crash before the results were written, fails with no failed test.
    if [ "$rc" -ne 0 ]; then grep -A30 'WARNING: ThreadSanitizer' "$OUT/tsan-$m.log" | head -60 >&2; fi
    count_run "ThreadSanitizer: pilvar_${m}_tests (exit $rc, log $OUT/tsan-$m.log)" "$rc" "$p" "$f" "$s"
  done
else
  count "ThreadSanitizer build" 0 1 0
fi

# Web unit tests.
if [ -f "$ROOT/web/package.json" ]; then
  rm -f "$OUT/vitest.json"
  (cd "$ROOT/web" && npx vitest run --reporter=default --reporter=json --outputFile="$OUT/vitest.json")
  vitest_rc=$?
  if [ -f "$OUT/vitest.json" ]; then
    read -r p f s < <(python3 "$ROOT/scripts/test_counts.py" vitest "$OUT/vitest.json")
    count_run "web unit tests" "$vitest_rc" "$p" "$f" "$s"
  else
    count "web unit tests: Vitest wrote no results (exit $vitest_rc)" 0 1 0
  fi
fi

# End-to-end tests: the real binary in headless Chromium.
if [ -f "$ROOT/tests/e2e/package.json" ]; then
  rm -f "$OUT/e2e.tap"
  (
    cd "$ROOT/tests/e2e"
    if [ ! -d node_modules ] || ! cmp -s package-lock.json node_modules/.pilvar-lock; then
      npm ci --no-audit --no-fund --loglevel=error && cp package-lock.json node_modules/.pilvar-lock
    fi
    PILVAR_BIN="$BUILD/pilvar" node --test --test-reporter=tap --test-reporter-destination=stdout \
      --test-reporter=tap --test-reporter-destination="$OUT/e2e.tap" --test-concurrency=1 ./*.test.mjs
  )
  e2e_rc=$?
  if [ -f "$OUT/e2e.tap" ]; then
    read -r p f s < <(python3 "$ROOT/scripts/test_counts.py" tap "$OUT/e2e.tap")
    count_run "end-to-end tests" "$e2e_rc" "$p" "$f" "$s"
  else
    count "end-to-end tests: no results (exit $e2e_rc)" 0 1 0
  fi
fi

# Real trees nobody generated: each check exits 0 when it passes, non-zero when it fails, and
# prints a line starting "skipped:" (exiting 0) where its tree or its peer tool is absent.
for check in "$ROOT"/tests/realtree/*; do
  [ -f "$check" ] && [ -x "$check" ] || continue
  name=$(basename "$check")
  log="$OUT/realtree-$name.log"
  rm -f "$log"
  PILVAR_BIN="$RELEASE_BUILD/pilvar" "$check" "$RELEASE_BUILD/pilvar" 2>&1 | tee "$log"
  rc=${PIPESTATUS[0]}
  if [ "$rc" -ne 0 ]; then
    count "real tree: $name (exit $rc)" 0 1 0
  elif grep -q '^skipped:' "$log"; then
    count "real tree: $name" 0 0 1
  else
    count "real tree: $name" 1 0 0
  fi
done

finish
