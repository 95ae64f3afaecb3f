#!/usr/bin/env bash
# Installs everything the tests need, builds Pilvar with ASan/UBSan, and runs every suite:
# the C++ unit tests (CTest), the same tests of the multi-threaded modules again under
# ThreadSanitizer, the web unit tests (Vitest) and the end-to-end browser tests.
# Ends with one line "N passed, N failed" totalling all suites; exits non-zero on any failure.
set -uo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${PILVAR_TEST_BUILD:-$ROOT/build-sanitize}"
TSAN_BUILD="${PILVAR_TSAN_BUILD:-$ROOT/build-tsan}"
OUT="$BUILD/test-results"
passed=0
failed=0
status=0

fail_stage() { echo "test.sh: $1" >&2; status=1; }

bash "$ROOT/scripts/setup.sh" --with-browser || { echo "test.sh: set-up failed" >&2; echo "0 passed, 1 failed"; exit 1; }
if ! bash "$ROOT/scripts/build.sh" sanitize "$BUILD"; then
  echo "test.sh: build failed" >&2
  echo "0 passed, 1 failed"
  exit 1
fi
mkdir -p "$OUT"

# C++ unit tests.
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}"
ctest --test-dir "$BUILD" -j "$(nproc)" --output-on-failure --timeout 300 \
  --output-junit "$OUT/ctest.xml" 2>&1 | tee "$OUT/ctest.log"
if [ -f "$OUT/ctest.xml" ]; then
  read -r t f s < <(python3 - "$OUT/ctest.xml" <<'PY'
import sys, xml.etree.ElementTree as ET
r = ET.parse(sys.argv[1]).getroot()
t = int(r.get("tests", 0)); f = int(r.get("failures", 0)) + int(r.get("errors", 0)); s = int(r.get("skipped", 0) or 0)
print(t, f, s)
PY
)
  passed=$((passed + t - f - s))
  failed=$((failed + f))
  [ "$f" -eq 0 ] || fail_stage "C++ unit tests failed"
  [ "$t" -gt 0 ] || fail_stage "no C++ tests ran"
else
  fail_stage "CTest wrote no results"
  failed=$((failed + 1))
fi

# The modules that run work on several threads (reader pools, the scan's helper threads,
# the checkpoint thread): their unit tests again, under ThreadSanitizer. A race report fails
# the binary even when its tests pass.
TSAN_MODULES=(util database inventory duplicates)
tsan_targets=()
for m in "${TSAN_MODULES[@]}"; do tsan_targets+=("pilvar_${m}_tests"); done
# Without address randomisation: ThreadSanitizer's fixed memory layout cannot cope with the
# larger randomisation of some kernels.
no_aslr=()
if setarch "$(uname -m)" -R true 2>/dev/null; then no_aslr=(setarch "$(uname -m)" -R); fi
if cmake -S "$ROOT" -B "$TSAN_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=tsan >/dev/null &&
  cmake --build "$TSAN_BUILD" -j "${PILVAR_JOBS:-$(nproc)}" --target "${tsan_targets[@]}"; then
  for m in "${TSAN_MODULES[@]}"; do
    xml="$OUT/tsan-$m.xml"
    rm -f "$xml"
    TSAN_OPTIONS="suppressions=$ROOT/scripts/tsan.supp:exitcode=66:second_deadlock_stack=1" \
      "${no_aslr[@]}" "$TSAN_BUILD/src/pilvar/$m/pilvar_${m}_tests" --gtest_brief=1 --gtest_output="xml:$xml" \
      >"$OUT/tsan-$m.log" 2>&1
    rc=$?
    t=0 f=0 k=0
    if [ -f "$xml" ]; then
      read -r t f k < <(python3 - "$xml" <<'PY'
import sys, xml.etree.ElementTree as ET
r = ET.parse(sys.argv[1]).getroot()
cases = r.findall(".//testcase")
failed = sum(1 for c in cases if c.find("failure") is not None or c.find("error") is not None)
skipped = sum(1 for c in cases if c.find("skipped") is not None or c.get("result") == "skipped")
print(len(cases), failed, skipped)
PY
)
    fi
    passed=$((passed + t - f - k))
    if [ "$rc" -ne 0 ] && [ "$f" -eq 0 ]; then
      f=1  # a race report, or a crash before the results were written
      grep -A30 'WARNING: ThreadSanitizer' "$OUT/tsan-$m.log" | head -60 >&2
    fi
    echo "ThreadSanitizer: pilvar_${m}_tests exit $rc, $t tests, $f failed, $k skipped"
    failed=$((failed + f))
    [ "$rc" -eq 0 ] || fail_stage "ThreadSanitizer run of pilvar_${m}_tests failed (log: $OUT/tsan-$m.log)"
  done
else
  fail_stage "ThreadSanitizer build failed"
  failed=$((failed + 1))
fi

# Web unit tests.
if [ -f "$ROOT/web/package.json" ]; then
  (cd "$ROOT/web" && npx vitest run --reporter=default --reporter=json --outputFile="$OUT/vitest.json") \
    || fail_stage "web unit tests failed"
  if [ -f "$OUT/vitest.json" ]; then
    read -r p f < <(node -e 'const r=require(process.argv[1]);console.log(r.numPassedTests, r.numFailedTests + (r.numRuntimeErrorTestSuites||0))' "$OUT/vitest.json")
    passed=$((passed + p)); failed=$((failed + f))
  else
    failed=$((failed + 1))
  fi
fi

# End-to-end tests: the real binary in headless Chromium.
if [ -f "$ROOT/tests/e2e/package.json" ]; then
  (
    cd "$ROOT/tests/e2e"
    if [ ! -d node_modules ] || ! cmp -s package-lock.json node_modules/.pilvar-lock; then
      npm ci --no-audit --no-fund --loglevel=error && cp package-lock.json node_modules/.pilvar-lock
    fi
    PILVAR_BIN="$BUILD/pilvar" node --test --test-reporter=tap --test-reporter-destination=stdout \
      --test-reporter=tap --test-reporter-destination="$OUT/e2e.tap" --test-concurrency=1 ./*.test.mjs
  ) || fail_stage "end-to-end tests failed"
  if [ -f "$OUT/e2e.tap" ]; then
    p=$(grep -E '^# pass ' "$OUT/e2e.tap" | awk '{print $3}' | tail -1)
    f=$(grep -E '^# fail ' "$OUT/e2e.tap" | awk '{print $3}' | tail -1)
    passed=$((passed + ${p:-0})); failed=$((failed + ${f:-1}))
  else
    failed=$((failed + 1))
  fi
fi

if [ "$failed" -gt 0 ]; then status=1; fi
echo "${passed} passed, ${failed} failed"
exit "$status"
