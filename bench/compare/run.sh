#!/usr/bin/env bash
# A~B comparison benchmark: `pilvar compare` beside `rclone check` (local to local) and
# `diff -rq` on the seeded corpus A and a copy B with a few thousand files changed, removed,
# added and moved; then `pilvar compare --apply` (mode both) beside `rsync -a` copying the
# same files. Pilvar's buckets are checked against the truth computed from both manifests.
# Figures are medians of RUNS timed runs after one warm-up run (data in the page cache).
#
#   pilvar_first: `pilvar compare A B` on a fresh inventory in which both trees were just
#                 scanned (no hashes stored); includes the command's own incremental rescans.
#   pilvar_again: the same command again (hashes stored, nothing changed).
#   pilvar_apply: `pilvar compare A B --apply`; its copy time is taken as this minus
#                 pilvar_again. After each run the copies are removed again.
#   rsync_copy:   `rsync -a --files-from` of the same files into empty folders.
# One more run of each pilvar command then shows where its time went (phases.py): start-up,
# the rescan of each side, the comparison itself and the reconciliation.
#
# Usage: bench/compare/run.sh [BUILD_DIR]   (default: build, a Release build of pilvar)
# Environment: BENCH_FILES (100000), BENCH_TOTAL (1GiB), BENCH_RUNS (3), BENCH_CHANGES
#        (1000 each of changed, removed, added, moved), BENCH_WORK (default
#        /tmp/pilvar-bench-compare; a corpus made there with the same parameters is reused).
set -euo pipefail
. "$(cd "$(dirname "$0")/.." && pwd)/lib.sh"

HERE="$(cd "$(dirname "$0")" && pwd)"
ROOT="$(git -C "$HERE" rev-parse --show-toplevel)"
SHARED="$ROOT/../shared"
[ -f "$SHARED/bench/make_corpus.py" ] || SHARED=/work/shared
BUILD="${1:-$ROOT/build}"
PILVAR="$BUILD/pilvar"
FILES="${BENCH_FILES:-100000}"
TOTAL="${BENCH_TOTAL:-1GiB}"
RUNS="${BENCH_RUNS:-3}"
CHANGES="${BENCH_CHANGES:-1000}"
WORK="${BENCH_WORK:-/tmp/pilvar-bench-compare}"

[ -x "$PILVAR" ] || { echo "build pilvar first: scripts/build.sh Release $BUILD pilvar" >&2; exit 1; }
missing=()
for t in rclone rsync; do command -v "$t" >/dev/null || missing+=("$t"); done
command -v /usr/bin/time >/dev/null || missing+=(time)
install_peers "${missing[@]}"

mkdir -p "$WORK"
A="$WORK/A"
B="$WORK/B"
STAMP="files=$FILES total=$TOTAL seed=42 changes=$CHANGES"
if [ "$(cat "$WORK/corpus.stamp" 2>/dev/null)" != "$STAMP" ] || [ ! -f "$WORK/MB.tsv" ]; then
  echo "generating corpus ($STAMP) in $WORK"
  rm -rf "$A" "$B" "$WORK/corpus.stamp"
  python3 "$SHARED/bench/make_corpus.py" "$A" --files "$FILES" --total "$TOTAL" --seed 42 \
    --summary "$WORK/S.json" --manifest "$WORK/MA.tsv" >/dev/null
  cp -a "$A" "$B"
  python3 "$HERE/mutate.py" "$WORK/MA.tsv" "$B" "$WORK/MB.tsv" --changed "$CHANGES" \
    --removed "$CHANGES" --added "$CHANGES" --moved "$CHANGES"
  echo "$STAMP" >"$WORK/corpus.stamp"
fi
OUT="$WORK/out"
rm -rf "$OUT"
mkdir -p "$OUT"
export PILVAR_HOME="$OUT/home"
export HOME="$OUT/userhome"
mkdir -p "$HOME"

measure() {  # NAME CMD [SETUP]: SETUP runs untimed before every run (the warm-up too)
  local name="$1" cmd="$2" setup="${3:-true}" walls=() cpus=() rss=()
  bash -c "$setup" >/dev/null 2>&1
  bash -c "$cmd" >"$OUT/$name.out" 2>"$OUT/$name.err" || { cat "$OUT/$name.err" >&2; exit 1; }
  for _ in $(seq "$RUNS"); do
    bash -c "$setup" >/dev/null 2>&1
    /usr/bin/time -f "%e %U %S %M" -o "$OUT/time" bash -c "$cmd" >"$OUT/$name.out" 2>"$OUT/$name.err" ||
      { cat "$OUT/$name.err" >&2; exit 1; }
    read -r w u s m <"$OUT/time"
    walls+=("$w"); cpus+=("$(awk -v u="$u" -v s="$s" 'BEGIN {print u + s}')"); rss+=("$m")
  done
  local mid=$(((RUNS + 1) / 2))
  echo "$name $(printf '%s\n' "${walls[@]}" | sort -g | sed -n "${mid}p")" \
    "$(printf '%s\n' "${cpus[@]}" | sort -g | sed -n "${mid}p")" \
    "$(printf '%s\n' "${rss[@]}" | sort -g | tail -1)" >>"$OUT/times"
}

phases() {  # NAME CMD [SETUP]: one more run, untimed, whose output lines are stamped (phases.py)
  bash -c "${3:-true}" >/dev/null 2>&1
  bash -c "$2" 2>/dev/null | python3 "$HERE/phases.py" "$1" >>"$OUT/phases"
}

# A fresh inventory with both trees scanned, no hashes stored.
FRESH="rm -rf '$PILVAR_HOME' && '$PILVAR' scan '$A' && '$PILVAR' scan '$B'"
# Removes what an --apply run copied (the \"To\" column of its report), then the reports.
UNDO="python3 '$HERE/undo.py' '$PILVAR_HOME'"

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) cores"
measure rclone_check "rclone check --config /dev/null '$A' '$B' >/dev/null 2>&1; true"
measure diff_rq "diff -rq '$A' '$B' >/dev/null; true"
measure pilvar_first "'$PILVAR' compare '$A' '$B'" "$FRESH"
measure pilvar_again "'$PILVAR' compare '$A' '$B'"
phases pilvar_first "'$PILVAR' compare '$A' '$B'" "$FRESH"
phases pilvar_again "'$PILVAR' compare '$A' '$B'"
measure pilvar_apply "'$PILVAR' compare '$A' '$B' --apply" "$UNDO"
phases pilvar_apply "'$PILVAR' compare '$A' '$B' --apply" "$UNDO"
# The files that run copied, for rsync: the report of the last apply lists them.
python3 "$HERE/undo.py" "$PILVAR_HOME" --lists "$OUT" "$A" "$B" >"$OUT/copy_bytes"
measure rsync_copy "rsync -a --files-from='$OUT/a_to_b.list' '$A/' '$OUT/rsyncB/' && \
  rsync -a --files-from='$OUT/b_to_a.list' '$B/' '$OUT/rsyncA/'" "rm -rf '$OUT/rsyncA' '$OUT/rsyncB'"
"$HERE/undo.py" "$PILVAR_HOME" >/dev/null
echo "load after:  $(cut -d' ' -f1-3 /proc/loadavg)"

python3 "$HERE/report.py" "$OUT" "$WORK/MA.tsv" "$WORK/MB.tsv"
echo
echo "phases of one more run each (seconds, from the command's output lines):"
cat "$OUT/phases"
