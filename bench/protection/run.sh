#!/usr/bin/env bash
# Protection benchmark: integrity verification and backup coverage on the seeded corpus
# (the master) and a full copy of it (the onsite backup), beside peer tools in the same run.
# Pilvar is timed as the user runs it: whole `pilvar` processes (start-up, database, the job,
# the printed report) on a profile of their own.
#   - `pilvar verify` of every stored hash vs `find … -print0 | xargs -0 -P2 -n 256 sha256sum`
#     over the same files (both trees), warm cache;
#   - a first `pilvar coverage` (nothing hashed yet) and a second one (hashes stored) vs
#     `jdupes -r` over master and backup together, warm; the first also from nothing (a fresh
#     profile: `pilvar scan` of both trees, `pilvar role … onsite`, `pilvar coverage`).
# Figures are medians of RUNS timed runs after one warm-up run; peak memory is the largest
# RSS of the timed runs. The bench_protection driver then prints its phase times.
#
# Usage: bench/protection/run.sh [BUILD_DIR]   (default: build, a Release build with the
#        pilvar and bench_protection targets built)
# Environment: BENCH_FILES (100000), BENCH_TOTAL (2GiB), BENCH_RUNS (3), BENCH_PHASES (1; 0
#        skips the driver's phase report), BENCH_WORK (default /tmp/pilvar-bench-protection;
#        a corpus made there with the same parameters is reused).
set -euo pipefail
. "$(cd "$(dirname "$0")/.." && pwd)/lib.sh"

HERE="$(cd "$(dirname "$0")" && pwd)"
ROOT="$(git -C "$HERE" rev-parse --show-toplevel)"
SHARED="$ROOT/../shared"
[ -f "$SHARED/bench/make_corpus.py" ] || SHARED=/work/shared
BUILD="${1:-$ROOT/build}"
BIN="$BUILD/bench/bench_protection"
PV="$BUILD/pilvar"
FILES="${BENCH_FILES:-100000}"
TOTAL="${BENCH_TOTAL:-2GiB}"
RUNS="${BENCH_RUNS:-3}"
WORK="${BENCH_WORK:-/tmp/pilvar-bench-protection}"

[ -x "$PV" ] && [ -x "$BIN" ] ||
  { echo "build first: cmake --build $BUILD --target pilvar bench_protection" >&2; exit 1; }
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
# Pilvar runs as the user runs it: whole `pilvar` processes on a profile of their own.
PVE="$(pilvar_env "$OUT/home")"
run_pv() { bash -c "$PVE '$PV' $*"; }
echo "preparing the inventory (pilvar scan of master and backup, backup set onsite)"
run_pv scan "'$WORK/master'" >/dev/null
run_pv scan "'$WORK/backup'" >/dev/null
run_pv role "'$WORK/backup'" onsite >/dev/null
cp -a "$OUT/home" "$OUT/home-unhashed"
reset_unhashed() { rm -rf "$OUT/home" && cp -a "$OUT/home-unhashed" "$OUT/home"; }
# The in-process driver's phase report works on a copy of the database.
DB="$OUT/driver.db"

# measure NAME SETUP CMD: one warm-up run, then RUNS runs under /usr/bin/time, each after
# the untimed SETUP; appends "NAME wall cpu maxrss_kib" (medians; the largest RSS) to $OUT/times.
measure() {
  local name="$1" setup="$2" cmd="$3" walls=() cpus=() rss=()
  $setup
  bash -c "$cmd" >"$OUT/$name.out" 2>"$OUT/$name.err" || { cat "$OUT/$name.err" "$OUT/$name.out" >&2; exit 1; }
  for _ in $(seq "$RUNS"); do
    $setup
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
none() { :; }
fresh_profile() { rm -rf "$OUT/home"; }

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) cores"
measure sha256sum none "find '$WORK/master' '$WORK/backup' -type f -print0 | xargs -0 -P2 -n 256 sha256sum"
measure jdupes none "jdupes -r -q '$WORK/master' '$WORK/backup'"
# From nothing: a fresh profile, both scans, the role, the coverage check.
measure pilvar_scan_role_coverage fresh_profile "$PVE '$PV' scan '$WORK/master' && $PVE '$PV' scan '$WORK/backup' && $PVE '$PV' role '$WORK/backup' onsite && $PVE '$PV' coverage"
# The coverage command alone on the scanned inventory, nothing hashed yet, then again.
measure pilvar_coverage_first reset_unhashed "$PVE '$PV' coverage"
measure pilvar_coverage_again none "$PVE '$PV' coverage"
# Every file is hashed now: verification re-reads them all.
measure pilvar_verify none "$PVE '$PV' verify"
echo "load after:  $(cut -d' ' -f1-3 /proc/loadavg)"

awk '
  { wall[$1] = $2; cpu[$1] = $3; rss[$1] = $4 }
  END {
    printf "%-24s %9s %9s %10s\n", "tool", "wall s", "cpu s", "peak MB"
    for (k in wall) printf "%-24s %9.2f %9.2f %10.1f\n", k, wall[k], cpu[k], rss[k] / 1024
    printf "\nintegrity throughput vs sha256sum (higher is better): %.2fx  (target >= 1)\n", wall["sha256sum"] / wall["pilvar_verify"]
    printf "first coverage / jdupes:  %.2f  (target <= 1.2)\n", wall["pilvar_coverage_first"] / wall["jdupes"]
    printf "  with both scans and the role from a fresh profile: %.2f\n", wall["pilvar_scan_role_coverage"] / wall["jdupes"]
    printf "second coverage / jdupes: %.3f  (target <= 0.1)\n", wall["pilvar_coverage_again"] / wall["jdupes"]
    printf "peak memory: first coverage %.0f MB, second %.0f MB (target < 300)\n", rss["pilvar_coverage_first"] / 1024, rss["pilvar_coverage_again"] / 1024
  }' "$OUT/times"
echo; echo "pilvar coverage (last run):"; cat "$OUT/pilvar_coverage_again.out"
echo; echo "pilvar verify (last run):"; tail -4 "$OUT/pilvar_verify.out"
# Phase report of the in-process driver on a copy of the inventory (BENCH_PHASES=0 skips).
if [ "${BENCH_PHASES:-1}" = 1 ] && [ -x "$BIN" ]; then
  reset_unhashed
  cp "$OUT/home/profile/pilvar.db" "$DB"
  echo; echo "phases (in-process driver, first coverage then integrity):"
  "$BIN" coverage "$DB"
  "$BIN" integrity "$DB"
fi
