#!/usr/bin/env bash
# Builds Pilvar: the web app (web/dist) and the C++ program.
# Usage: scripts/build.sh [BUILD_TYPE] [BUILD_DIR] [TARGET...]
#   (default: Release into build/, every target; name targets to build only those)
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
TYPE="${1:-Release}"
DIR="${2:-$ROOT/build}"
TARGETS=("${@:3}")
JOBS="${PILVAR_JOBS:-$(nproc)}"

if [ -f "$ROOT/web/package.json" ]; then
  (
    cd "$ROOT/web"
    # Reinstall only when the lock changed since the last install.
    if [ ! -f node_modules/.package-lock.json ] || ! cmp -s package-lock.json node_modules/.pilvar-lock; then
      npm ci --no-audit --no-fund --loglevel=error
      cp package-lock.json node_modules/.pilvar-lock
    fi
    npm run --silent build
  )
fi

# A compiler cache, where one is installed, makes rebuilds of other checkouts cheap.
launcher=()
if command -v ccache >/dev/null 2>&1; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
cmake -S "$ROOT" -B "$DIR" -G Ninja -DCMAKE_BUILD_TYPE="$TYPE" "${launcher[@]}" >/dev/null
if [ "${#TARGETS[@]}" -gt 0 ]; then
  cmake --build "$DIR" -j "$JOBS" --target "${TARGETS[@]}"
else
  cmake --build "$DIR" -j "$JOBS"
fi
