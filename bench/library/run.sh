#!/usr/bin/env bash
# Library build benchmark: Pilvar's first build of a library (dedupe on, sidecars on, every
# copy verified and published without replace) of a generated tree, and a repeated build with
# nothing new, beside rsync -a --files-from copying the same unique files (one path per
# distinct content, the generator's truth) into an empty folder. Warm cache: each timed run
# follows an untimed warm-up. Prints medians, the ratios and the peak memory. When the pilvar
# command is built too, the repeated build is also timed as that whole command (start-up,
# database and settings included) on a profile holding the benchmark's inventory.
#
# Usage: bench/library/run.sh [BUILD_DIR]   (default: build, a Release build with bench_library)
# Environment: BENCH_BIN (another bench_library binary, to set two versions side by side),
#        BENCH_PILVAR (the pilvar command; default BUILD_DIR/pilvar, skipped when absent),
#        BENCH_FILES, the corpus sizes to run, in files ("20000 100000"; each corpus
#        holds 256 MiB per 20,000 files), BENCH_RUNS (3), BENCH_WORK (default
#        /tmp/pilvar-bench-library; a corpus made there with the same parameters is reused).
set -euo pipefail
. "$(cd "$(dirname "$0")/.." && pwd)/lib.sh"

HERE="$(cd "$(dirname "$0")" && pwd)"
ROOT="$(git -C "$HERE" rev-parse --show-toplevel)"
SHARED="$ROOT/../shared"
[ -f "$SHARED/bench/make_corpus.py" ] || SHARED=/work/shared
BUILD="${1:-$ROOT/build}"
BIN="${BENCH_BIN:-$BUILD/bench/bench_library}"
PILVAR="${BENCH_PILVAR:-$BUILD/pilvar}"
SIZES="${BENCH_FILES:-20000 100000}"
RUNS="${BENCH_RUNS:-3}"
BASE="${BENCH_WORK:-/tmp/pilvar-bench-library}"

[ -x "$BIN" ] || { echo "build bench_library first: cmake --build $BUILD --target bench_library" >&2; exit 1; }
missing=()
command -v rsync >/dev/null || missing+=(rsync)
command -v /usr/bin/time >/dev/null || missing+=(time)
install_peers "${missing[@]}"

# run_size FILES: generates (or reuses) the corpus of that many files and measures it.
run_size() {
  local FILES="$1"
  local TOTAL="$((FILES * 256 / 20000))MiB"
  local WORK="$BASE/$FILES"
  ensure_corpus "$SHARED/bench/make_corpus.py" "$WORK" "$FILES" "$TOTAL"
  CORPUS="$WORK/corpus"
  # One path per distinct content (the first in the manifest), relative to the corpus.
  awk -F'\t' '!seen[$1]++ { print $4 }' "$WORK/M.tsv" >"$WORK/unique.txt"
  UNIQUE=$(wc -l <"$WORK/unique.txt")

  "$BIN" scan "$WORK/pilvar.db" "$CORPUS" >/dev/null

  # timed NAME CMD: wall seconds, max RSS (KiB) and CPU seconds (user + system) of one run,
  # appended to $WORK/NAME.times.
  timed() {
    /usr/bin/time -f "%e %M %U %S" -o "$WORK/time" bash -c "$2" >"$WORK/$1.out" 2>"$WORK/$1.err" ||
      { cat "$WORK/$1.err" >&2; exit 1; }
    cat "$WORK/time" >>"$WORK/$1.times"
  }
  median() { sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }

  rm -f "$WORK"/*.times
  rm -rf "$WORK/warm" && mkdir -p "$WORK/warm"
  rsync -a --files-from="$WORK/unique.txt" "$CORPUS/" "$WORK/warm/"  # warm-up: the corpus in cache
  rm -rf "$WORK/warm"
  for _ in $(seq "$RUNS"); do
    rm -rf "$WORK/rsync" && mkdir -p "$WORK/rsync"
    timed rsync "rsync -a --files-from='$WORK/unique.txt' '$CORPUS/' '$WORK/rsync/'"
    rm -rf "$WORK/rsync"
    cp "$WORK/pilvar.db" "$WORK/run.db"
    rm -f "$WORK/run.db-wal" "$WORK/run.db-shm"
    rm -rf "$WORK/lib"
    timed first "'$BIN' build '$WORK/run.db' '$WORK/lib'"
    timed repeat "'$BIN' build '$WORK/run.db' '$WORK/lib'"
  done

  # The repeated build as the whole pilvar command, on a profile holding the last run's
  # inventory and library (library 1).
  local cli=""
  if [ -x "$PILVAR" ]; then
    rm -rf "$WORK/home" && mkdir -p "$WORK/home/profile"
    cp "$WORK/run.db" "$WORK/home/profile/pilvar.db"
    for _ in $(seq "$RUNS"); do
      timed cli "$(pilvar_env "$WORK/home") '$PILVAR' library build 1"
    done
    cli=$(cut -d' ' -f1 "$WORK/cli.times" | median)
  fi

  rsync_s=$(cut -d' ' -f1 "$WORK/rsync.times" | median)
  first_s=$(cut -d' ' -f1 "$WORK/first.times" | median)
  repeat_s=$(cut -d' ' -f1 "$WORK/repeat.times" | median)
  peak_kib=$(cat "$WORK/first.times" "$WORK/repeat.times" | cut -d' ' -f2 | sort -n | tail -1)
  cpu() { awk '{ print $3 + $4 }' "$WORK/$1.times" | median; }
  rsync_cpu=$(cpu rsync)
  first_cpu=$(cpu first)
  repeat_cpu=$(cpu repeat)
  echo "corpus: $FILES files, $TOTAL, $UNIQUE distinct contents; runs: $RUNS (medians, warm cache)"
  echo "first build:  $(cat "$WORK/first.out")"
  echo "repeat build: $(cat "$WORK/repeat.out")"
  # CPU seconds beside the wall time: on a machine shared with other work the wall time mostly
  # measures the wait for a processor.
  awk -v r="$rsync_s" -v f="$first_s" -v p="$repeat_s" -v m="$peak_kib" \
      -v rc="$rsync_cpu" -v fc="$first_cpu" -v pc="$repeat_cpu" 'BEGIN {
    printf "rsync -a --files-from  %8.2f s (cpu %.2f s)\n", r, rc
    printf "pilvar first build     %8.2f s (cpu %.2f s)  throughput vs rsync: %.2fx, cpu %.2fx (target >= 0.8)\n", f, fc, r / f, rc / fc
    printf "pilvar repeat build    %8.2f s (cpu %.2f s)  vs first build: %.3fx, cpu %.3fx (target <= 0.05)\n", p, pc, p / f, pc / fc
    printf "peak memory            %8.1f MB  (target < 300)\n", m / 1024
  }'
  if [ -n "$cli" ]; then
    awk -v c="$cli" -v f="$first_s" -v cc="$(cpu cli)" 'BEGIN {
      printf "pilvar library build   %8.2f s (cpu %.2f s)  repeat as the whole command, vs first build: %.3fx\n", c, cc, c / f
    }'
  fi
}

echo "load before: $(uptime)"
for size in $SIZES; do
  run_size "$size"
  echo "load: $(uptime)"
done
