#!/usr/bin/env bash
# Scanner benchmark: the walk-and-stat floor (find -printf) and three runs of the `pilvar scan`
# command (the whole process: start-up, database, scan, post-scan work) on the same generated
# tree, side by side, median of 3 timed runs after one warm-up run, all with the tree in the
# page cache:
#   first      a first scan into a fresh inventory (every row inserted)
#   rescan     an incremental rescan of the unchanged tree
#   touched    an incremental rescan after changing the modification time of 1% of the files
# Prints the median wall and CPU (user + system) times, each as a ratio to the floor, and
# the peak resident memory (from /usr/bin/time -v).
#
# The bench_scan program's counters and phase times of the last runs follow, to explain the
# figures (BENCH_PHASES=0 skips them).
#
# Usage: bench/scan/run.sh [BUILD_DIR]   (default: build-scan-rel, a Release build of pilvar
#        and bench_scan)
#   BENCH_FILES (default 100000) and BENCH_TOTAL (default 2GiB) size the tree (1000000 files
#   with 10GiB is the large size);
#   BENCH_TREE=DIR reuses a tree generated earlier with the same arguments (kept as is);
#   BENCH_RUNS (default 3) sets the number of timed runs.
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
BUILD="${1:-$ROOT/build-scan-rel}"
BIN="$BUILD/bench/bench_scan"
PV="$BUILD/pilvar"
FILES="${BENCH_FILES:-100000}"
TOTAL="${BENCH_TOTAL:-2GiB}"
RUNS="${BENCH_RUNS:-3}"

TOP="$(git -C "$ROOT" rev-parse --show-toplevel 2>/dev/null || echo "$ROOT")"
CORPUS="$TOP/../shared/bench/make_corpus.py"
[ -f "$CORPUS" ] || CORPUS=/work/shared/bench/make_corpus.py

for tool in find python3 xargs /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "missing tool: $tool" >&2; exit 1; }
done
[ -f "$CORPUS" ] || { echo "corpus generator not found: $CORPUS" >&2; exit 1; }
[ -x "$BIN" ] && [ -x "$PV" ] ||
  { echo "build first: cmake --build $BUILD --target pilvar bench_scan" >&2; exit 1; }
. "$ROOT/bench/lib.sh"
PHASES="${BENCH_PHASES:-1}"

WORK="$(mktemp -d "${TMPDIR:-/tmp}/pilvar-bench-scan.XXXXXX")"
trap 'rm -rf "$WORK"' EXIT

if [ -n "${BENCH_TREE:-}" ] && [ -d "$BENCH_TREE" ]; then
  TREE="$(cd "$BENCH_TREE" && pwd)"
  echo "using the tree in $TREE"
else
  TREE="$WORK/tree"
  echo "generating $FILES files ($TOTAL) in $TREE"
  python3 "$CORPUS" "$TREE" --files "$FILES" --total "$TOTAL" --seed 42 >/dev/null
fi

# 1% of the files (every 100th in sorted order), NUL-separated: names may hold blanks.
find "$TREE" -type f -print0 | sort -z | awk 'BEGIN { RS = "\0"; ORS = "\0" } NR % 100 == 0' \
  >"$WORK/touch.list"
TOUCHED=$(tr -cd '\0' <"$WORK/touch.list" | wc -c)
STAMP=1700000000

# Setup commands run untimed before each run.
setup_none() { :; }
setup_fresh() { rm -rf "$WORK/first" "$WORK/home-first"; }
setup_touch() {
  STAMP=$((STAMP + 1))
  xargs -0 touch -m -d "@$STAMP" <"$WORK/touch.list"
}

# measure SETUP CMD...: one warm-up run, then RUNS timed runs; prints
# "<median wall s> <median cpu s> <max peak RSS KiB>".
measure() {
  local setup="$1"; shift
  local out="$WORK/time.out" walls=() cpus=() rss=0
  "$setup"
  "$@" >"$WORK/last.out" 2>"$WORK/stderr" || { cat "$WORK/stderr" "$WORK/last.out" >&2; exit 1; }
  for _ in $(seq "$RUNS"); do
    "$setup"
    /usr/bin/time -v -o "$out" "$@" >"$WORK/last.out" 2>"$WORK/stderr" ||
      { cat "$WORK/stderr" "$WORK/last.out" >&2; exit 1; }
    walls+=("$(awk -F': ' '/Elapsed \(wall clock\)/ { n = split($2, t, ":"); s = 0;
                 for (i = 1; i <= n; i++) s = s * 60 + t[i]; print s }' "$out")")
    cpus+=("$(awk -F': ' '/User time/ { u = $2 } /System time/ { s = $2 } END { print u + s }' "$out")")
    local r
    r=$(awk -F': ' '/Maximum resident set size/ { print $2 }' "$out")
    [ "$r" -gt "$rss" ] && rss=$r
  done
  local mid=$(((RUNS + 1) / 2))
  echo "$(printf '%s\n' "${walls[@]}" | sort -g | sed -n "${mid}p")" \
       "$(printf '%s\n' "${cpus[@]}" | sort -g | sed -n "${mid}p")" "$rss"
}

# row LABEL "wall cpu rss" "floor wall cpu rss"
row() {
  python3 - "$@" <<'PY'
import sys
label, mine, floor = sys.argv[1], sys.argv[2].split(), sys.argv[3].split()
wall, cpu, rss = float(mine[0]), float(mine[1]), int(mine[2])
fw, fc = float(floor[0]), float(floor[1])
ratio = lambda a, b: f"x{a / b:5.2f}" if b > 0 else "  n/a"
print(f"  {label:<34} wall {wall:6.2f} s {ratio(wall, fw)} | cpu {cpu:6.2f} s {ratio(cpu, fc)}"
      f" | peak RSS {rss / 1024:6.1f} MiB")
PY
}

NFILES=$(find "$TREE" -type f | wc -l)
echo
echo "Tree: $NFILES files. Median of $RUNS runs after a warm-up; x = time / floor time."
echo "CPU time is the figure to trust on a busy machine, where wall time includes waiting."
t_floor=$(measure setup_none bash -c "find '$TREE' -type f -printf '%s %T@ %p\n' >/dev/null")
PV_FIRST="$(pilvar_env "$WORK/home-first") $PV"
PV_RE="$(pilvar_env "$WORK/home-re") $PV"
t_first=$(measure setup_fresh bash -c "$PV_FIRST scan '$TREE'")
bash -c "$PV_RE scan '$TREE'" >/dev/null  # the inventory the rescans start from
t_re=$(measure setup_none bash -c "$PV_RE scan '$TREE'")
t_touch=$(measure setup_touch bash -c "$PV_RE scan '$TREE'")
if [ "$PHASES" = 1 ]; then
  # The same three scans through bench_scan, once each, for its counters and phase times.
  rm -rf "$WORK/first"
  first_line=$("$BIN" "$WORK/first" "$TREE" | head -2)
  "$BIN" "$WORK/re" "$TREE" >/dev/null
  re_line=$("$BIN" "$WORK/re" "$TREE" | head -2)
  setup_touch
  touch_line=$("$BIN" "$WORK/re" "$TREE" | head -2)
fi

row "find -printf (floor)" "$t_floor" "$t_floor"
row "pilvar scan, fresh inventory" "$t_first" "$t_floor"
row "pilvar scan again, unchanged" "$t_re" "$t_floor"
row "pilvar scan again, $TOUCHED touched" "$t_touch" "$t_floor"
echo "  targets: first scan <= 6x floor at 100,000 files and <= 8x at 1,000,000;"
echo "           unchanged rescan <= 1.5x floor; peak RSS <= 250 MiB"
[ "$PHASES" = 1 ] || exit 0
echo
echo "One run of each scan (bench_scan's own counters and phase times):"
echo "  first:   $first_line" | sed '2s/^/           /'
echo "  rescan:  $re_line" | sed '2s/^/           /'
echo "  touched: $touch_line" | sed '2s/^/           /'
