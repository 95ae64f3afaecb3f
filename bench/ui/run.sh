#!/usr/bin/env bash
# UI benchmarks: the server-side time of the routes the shell polls (GET /api/job must stay
# far below 1 ms) and the first paint of the shell in headless Chromium over a scanned
# inventory.
#
# Usage: bench/ui/run.sh [BUILD_DIR]   (default: build-sanitize; a Release build gives the
#   real figures, a sanitizer build an upper bound)
#   BENCH_FILES (default 20000) sizes the inventory; BENCH_RUNS (default 5) the page loads.
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
BUILD="${1:-$ROOT/build-sanitize}"
FILES="${BENCH_FILES:-20000}"
RUNS="${BENCH_RUNS:-5}"

cmake --build "$BUILD" --target bench_api_job pilvar
echo "== API routes (in-process dispatch)"
"$BUILD/bench/bench_api_job" --files "$FILES" --rounds 20000 2>/dev/null

echo "== Shell first paint (headless Chromium)"
if [ ! -d "$ROOT/tests/e2e/node_modules/playwright-core" ]; then
  (cd "$ROOT/tests/e2e" && npm ci --no-audit --no-fund --loglevel=error)
fi
PILVAR_BIN="$BUILD/pilvar" node "$ROOT/bench/ui/first_paint.mjs" --files "$FILES" --runs "$RUNS"
