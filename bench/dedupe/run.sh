#!/usr/bin/env bash
# Duplicate-detection benchmark: the pilvar commands as a user runs them (`pilvar scan` then
# `pilvar dedupe` on a fresh profile, then both again on the unchanged tree; whole processes,
# start-up and the post-detection report and recommendations included) beside jdupes, rmlint
# and rdfind on the same generated tree. Every tool's exact groups are checked against the
# generator's truth. The bench_dedupe program then runs the same two steps once more inside
# one process and prints its phase times, which explain the figures (BENCH_PHASES=0 skips).
# Figures are medians of RUNS timed runs after one warm-up run (data in the page cache).
#
# Usage: bench/dedupe/run.sh [BUILD_DIR]   (default: build-dupdet-rel, a Release build with
#        the pilvar and bench_dedupe targets built)
# Environment: BENCH_FILES (100000; 20000 and 1000000 are the other sizes), BENCH_TOTAL (2GiB;
#        10GiB with 1000000 files), BENCH_RUNS (3), BENCH_PEERS ("jdupes rmlint rdfind";
#        jdupes is always measured), BENCH_PHASES (1), BENCH_WORK (folder
#        for the corpus and outputs, default /tmp/pilvar-bench-dedupe; a corpus made there
#        with the same parameters is reused), BENCH_COLD=1 (no warm-up; the page cache is
#        emptied before every run, so each tool reads from the disk; needs root or sudo).
set -euo pipefail
. "$(cd "$(dirname "$0")/.." && pwd)/lib.sh"

HERE="$(cd "$(dirname "$0")" && pwd)"
ROOT="$(git -C "$HERE" rev-parse --show-toplevel)"
SHARED="$ROOT/../shared"
[ -f "$SHARED/bench/make_corpus.py" ] || SHARED=/work/shared
BUILD="${1:-$ROOT/build-dupdet-rel}"
BIN="$BUILD/bench/bench_dedupe"
PV="$BUILD/pilvar"
FILES="${BENCH_FILES:-100000}"
TOTAL="${BENCH_TOTAL:-2GiB}"
RUNS="${BENCH_RUNS:-3}"
COLD="${BENCH_COLD:-0}"
WORK="${BENCH_WORK:-/tmp/pilvar-bench-dedupe}"

[ -x "$BIN" ] && [ -x "$PV" ] ||
  { echo "build first: cmake --build $BUILD --target pilvar bench_dedupe" >&2; exit 1; }
PEERS=" jdupes ${BENCH_PEERS-rmlint rdfind} "
PHASES="${BENCH_PHASES:-1}"

# Peer tools are Debian packages; install the missing ones (nothing else is installed).
missing=()
for t in $PEERS; do command -v "$t" >/dev/null || missing+=("$t"); done
command -v /usr/bin/time >/dev/null || missing+=(time)
install_peers "${missing[@]}"

ensure_corpus "$SHARED/bench/make_corpus.py" "$WORK" "$FILES" "$TOTAL"
CORPUS="$WORK/corpus"
OUT="$WORK/out"
rm -rf "$OUT"
mkdir -p "$OUT"

# measure NAME CMD: one warm-up run (none when cold), then RUNS runs under /usr/bin/time. Leaves the last
# run's output in $OUT/NAME.out, every timed run's output in $OUT/NAME.runs, and appends
# "NAME wall cpu maxrss_kib" (medians; the largest RSS) to $OUT/times.
measure() {
  local name="$1" cmd="$2" walls=() cpus=() rss=()
  if [ "$COLD" != 1 ]; then
    bash -c "$cmd" >"$OUT/$name.out" 2>"$OUT/$name.err" || { cat "$OUT/$name.err" >&2; exit 1; }
  fi
  for _ in $(seq "$RUNS"); do
    [ "$COLD" = 1 ] && drop_caches
    /usr/bin/time -f "%e %U %S %M" -o "$OUT/time" bash -c "$cmd" >"$OUT/$name.out" 2>"$OUT/$name.err" ||
      { cat "$OUT/$name.err" >&2; exit 1; }
    cat "$OUT/$name.out" >>"$OUT/$name.runs"
    read -r w u s m <"$OUT/time"
    walls+=("$w"); cpus+=("$(awk -v u="$u" -v s="$s" 'BEGIN {print u + s}')"); rss+=("$m")
  done
  local mid=$(((RUNS + 1) / 2))
  echo "$name $(printf '%s\n' "${walls[@]}" | sort -g | sed -n "${mid}p")" \
    "$(printf '%s\n' "${cpus[@]}" | sort -g | sed -n "${mid}p")" \
    "$(printf '%s\n' "${rss[@]}" | sort -g | tail -1)" >>"$OUT/times"
}

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) cores"
measure jdupes "jdupes -r -q '$CORPUS'"
case "$PEERS" in *" rmlint "*)
  measure rmlint "cd '$OUT' && rmlint -T df -o json:'$OUT/rmlint.json' '$CORPUS'" ;; esac
case "$PEERS" in *" rdfind "*)
  measure rdfind "cd '$OUT' && rdfind -dryrun true -outputname '$OUT/rdfind.txt' '$CORPUS'" ;; esac
# Pilvar: a fresh profile every run (its folder is removed first), then the same profile again
# on the unchanged tree: an incremental scan and a new detection.
PVE="$(pilvar_env "$OUT/home") '$PV'"
measure pilvar_fresh "rm -rf '$OUT/home' && $PVE scan '$CORPUS' && $PVE dedupe"
pilvar_exact_groups "$OUT/home/profile/pilvar.db" "$OUT/pilvar_fresh.tsv"
measure pilvar_again "$PVE scan '$CORPUS' && $PVE dedupe"
pilvar_exact_groups "$OUT/home/profile/pilvar.db" "$OUT/pilvar_again.tsv"
if [ "$PHASES" = 1 ]; then
  "$BIN" scan-detect "$OUT/phases.db" "$CORPUS" "$OUT/phases_fresh.tsv" >"$OUT/phases_fresh.json"
  "$BIN" rescan-detect "$OUT/phases.db" "$CORPUS" "$OUT/phases_again.tsv" >"$OUT/phases_again.json"
fi
echo "load after:  $(cut -d' ' -f1-3 /proc/loadavg)"

BENCH_COLD="$COLD" python3 "$HERE/report.py" "$OUT" "$CORPUS" "$WORK/M.tsv"
