#!/usr/bin/env bash
# Protection benchmark: integrity verification and backup coverage on the seeded corpus
# (the master) and a full copy of it (the onsite backup), beside peer tools in the same run.
#   - integrity of every stored hash vs `find … -print0 | xargs -0 -P2 -n 256 sha256sum`
#     over the same files (both trees), warm cache;
#   - a first coverage run (nothing hashed yet) and a second one (hashes stored) vs
#     `jdupes -r` over master and backup together, warm.
# Figures are medians of RUNS timed runs after one warm-up run; peak memory is the largest
# RSS of the timed runs.
#
# Usage: bench/protection/run.sh [BUILD_DIR]   (default: build, a Release build with the
#        bench_protection target built)
# Environment: BENCH_FILES (100000), BENCH_TOTAL (2GiB), BENCH_RUNS (3), BENCH_WORK (default
#        /tmp/pilvar-bench-protection; a corpus made there with the same parameters is reused).
set -euo pipefail
. "$(cd "$(dirname "$0")/.." && pwd)/lib.sh"

HERE="$(cd "$(dirname "$0")" && pwd)"
ROOT="$(git -C "$HERE" rev-parse --show-toplevel)"
SHARED="$ROOT/../shared"
[ -f "$SHARED/bench/make_corpus.py" ] || SHARED=/work/shared
BUILD="${1:-$ROOT/build}"
BIN="$BUILD/bench/bench_protection"
FILES="${BENCH_FILES:-100000}"
TOTAL="${BENCH_TOTAL:-2GiB}"
RUNS="${BENCH_RUNS:-3}"
WORK="${BENCH_WORK:-/tmp/pilvar-bench-protection}"

[ -x "$BIN" ] || { echo "build bench_protection first: cmake --build $BUILD --target bench_protection" >&2; exit 1; }
missing=()
command -v jdupes >/dev/null || missing+=(jdupes)
command -v /usr/bin/time >/dev/null || missing+=(time)
install_peers "${missing[@]}"

mkdir -p "$WORK"
STAMP="files=$FILES total=$TOTAL seed=42"
if [ "$(cat "$WORK/corpus.stamp" 2>/dev/null)" != "$STAMP" ]; then
  echo "generating corpus ($STAMP)"
  rm -rf "$WORK/master" "$WORK/backup" "$WORK/corpus.stamp"
  python3 "$SHARED/bench/make_corpus.py" "$WORK/master" --files "$FILES" --total "$TOTAL" --seed 42 \
    --summary "$WORK/S.json" --manifest "$WORK/M.tsv" >/dev/null
  cp -a "$WORK/master" "$WORK/backup"
  echo "$STAMP" >"$WORK/corpus.stamp"
fi
OUT="$WORK/out"
rm -rf "$OUT"
mkdir -p "$OUT"
DB="$OUT/pilvar.db"
echo "preparing the inventory (scan of master and backup)"
"$BIN" prepare "$DB" "$WORK/master" "$WORK/backup"
"$BIN" integrity "$DB" >/dev/null  # stores every hash (the baseline)
cp "$DB" "$OUT/hashed.db"
"$BIN" forget "$DB"
cp "$DB" "$OUT/unhashed.db"

# measure NAME CMD: one warm-up run, then RUNS runs under /usr/bin/time; appends
# "NAME wall cpu maxrss_kib" (medians; the largest RSS) to $OUT/times.
measure() {
  local name="$1" cmd="$2" walls=() cpus=() rss=()
  bash -c "$cmd" >"$OUT/$name.out" 2>"$OUT/$name.err" || { cat "$OUT/$name.err" "$OUT/$name.out" >&2; exit 1; }
  for _ in $(seq "$RUNS"); do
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

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) cores"
measure sha256sum "find '$WORK/master' '$WORK/backup' -type f -print0 | xargs -0 -P2 -n 256 sha256sum"
measure pilvar_integrity "cp '$OUT/hashed.db' '$DB' && rm -f '$DB-wal' '$DB-shm' && '$BIN' integrity '$DB'"
measure jdupes "jdupes -r -q '$WORK/master' '$WORK/backup'"
measure pilvar_coverage_first "cp '$OUT/unhashed.db' '$DB' && rm -f '$DB-wal' '$DB-shm' && '$BIN' coverage '$DB'"
measure pilvar_coverage_again "'$BIN' coverage '$DB'"
echo "load after:  $(cut -d' ' -f1-3 /proc/loadavg)"

awk '
  { wall[$1] = $2; cpu[$1] = $3; rss[$1] = $4 }
  END {
    printf "%-24s %9s %9s %10s\n", "tool", "wall s", "cpu s", "peak MB"
    for (k in wall) printf "%-24s %9.2f %9.2f %10.1f\n", k, wall[k], cpu[k], rss[k] / 1024
    printf "\nintegrity throughput vs sha256sum (higher is better): %.2fx  (target >= 1)\n", wall["sha256sum"] / wall["pilvar_integrity"]
    printf "first coverage / jdupes:  %.2f  (target <= 1.2)\n", wall["pilvar_coverage_first"] / wall["jdupes"]
    printf "second coverage / jdupes: %.3f  (target <= 0.1)\n", wall["pilvar_coverage_again"] / wall["jdupes"]
  }' "$OUT/times"
cat "$OUT/pilvar_integrity.out" "$OUT/pilvar_coverage_first.out" "$OUT/pilvar_coverage_again.out"
