#!/usr/bin/env bash
# UI benchmarks: the server-side time of the routes the shell calls (GET /api/job must stay
# far below 1 ms) and the first paint of the shell in headless Chromium, both over one
# generated inventory written straight into a temporary PILVAR_HOME by bench_ui_inventory
# (two drives, realistic paths and categories, folder statistics, finished scan sessions,
# duplicate groups), so a million-file inventory takes seconds instead of a real scan.
#
# Usage: bench/ui/run.sh [BUILD_DIR]   (default: build-sanitize; a Release build gives the
#   real figures, a sanitizer build an upper bound)
#   BENCH_FILES (default 20000; e.g. 1000000) sizes the inventory; BENCH_RUNS (default 5) the
#   page loads; BENCH_TMP (default: the system's) where the inventory is written.
#   BENCH_GROUPS (default 2000; e.g. 50000) the duplicate groups it holds.
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
BUILD="${1:-$ROOT/build-sanitize}"
FILES="${BENCH_FILES:-20000}"
RUNS="${BENCH_RUNS:-5}"
GROUPS="${BENCH_GROUPS:-2000}"

cmake --build "$BUILD" --target bench_api_job bench_ui_inventory pilvar
HOME_DIR="$(mktemp -d "${BENCH_TMP:-${TMPDIR:-/tmp}}/pilvar-bench-home-XXXXXX")"
trap 'rm -rf "$HOME_DIR"' EXIT

echo "== Generated inventory"
"$BUILD/bench/bench_ui_inventory" --home "$HOME_DIR" --files "$FILES" --groups "$GROUPS"

echo "== API routes (in-process dispatch, answer serialised)"
"$BUILD/bench/bench_api_job" --home "$HOME_DIR" --rounds 20000 2>/dev/null

echo "== Shell first paint (headless Chromium)"
if [ ! -d "$ROOT/tests/e2e/node_modules/playwright-core" ]; then
  (cd "$ROOT/tests/e2e" && npm ci --no-audit --no-fund --loglevel=error)
fi
PILVAR_BIN="$BUILD/pilvar" node "$ROOT/bench/ui/first_paint.mjs" --home "$HOME_DIR" --runs "$RUNS"
