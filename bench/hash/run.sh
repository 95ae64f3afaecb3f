#!/usr/bin/env bash
# Hashing benchmark: full_hash (SHA-256) and quick_hash against openssl and xxhsum, run
# side by side on the same generated data, median of 3 timed runs after one warm-up run
# (all figures are for data in the page cache).
#
# Usage: bench/hash/run.sh [BUILD_DIR]   (default: build-util-rel, a Release build)
#   BENCH_BIG_MIB (default 1024) and BENCH_SMALL_COUNT (default 20000) size the data.
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
BUILD="${1:-$ROOT/build-util-rel}"
BIN="$BUILD/bench/bench_hash"
BIG_MIB="${BENCH_BIG_MIB:-1024}"
SMALL_COUNT="${BENCH_SMALL_COUNT:-20000}"
RUNS=3

for tool in openssl xxhsum python3 /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "missing tool: $tool" >&2; exit 1; }
done
[ -x "$BIN" ] || { echo "build bench_hash first: cmake --build $BUILD --target bench_hash" >&2; exit 1; }

WORK="$(mktemp -d "${TMPDIR:-/tmp}/pilvar-bench-hash.XXXXXX")"
trap 'rm -rf "$WORK"' EXIT

echo "generating ${BIG_MIB} MiB file and ${SMALL_COUNT} small files in $WORK"
head -c "$((BIG_MIB * 1024 * 1024))" /dev/urandom >"$WORK/big.bin"
"$BIN" gen "$WORK/small" "$SMALL_COUNT"
BIG_BYTES=$(stat -c %s "$WORK/big.bin")
SMALL_BYTES=$(find "$WORK/small" -type f -printf '%s\n' | awk '{s+=$1} END {print s}')

# Runs a shell command once to warm up, then RUNS times under /usr/bin/time; prints
# "<median wall s> <median cpu s>" (cpu = user + system of the command and its children).
# CPU time is the figure to trust on a busy machine, where wall time includes waiting.
measure() {
  local cmd="$1" out="$WORK/time.out" walls=() cpus=()
  bash -c "$cmd" >/dev/null 2>"$WORK/stderr" || { cat "$WORK/stderr" >&2; exit 1; }
  for _ in $(seq "$RUNS"); do
    /usr/bin/time -f "%e %U %S" -o "$out" bash -c "$cmd" >/dev/null 2>"$WORK/stderr" ||
      { cat "$WORK/stderr" >&2; exit 1; }
    walls+=("$(awk '{print $1}' "$out")")
    cpus+=("$(awk '{print $2 + $3}' "$out")")
  done
  local mid=$(( (RUNS + 1) / 2 ))
  echo "$(printf '%s\n' "${walls[@]}" | sort -g | sed -n "${mid}p")" \
       "$(printf '%s\n' "${cpus[@]}" | sort -g | sed -n "${mid}p")"
}

# Prints one table row. Arguments: label, "wall cpu" of this tool, bytes, "wall cpu" of
# the reference tool (or "-"). Ratio = reference time / this time (> 1: faster).
row() {
  python3 - "$@" <<'PY'
import sys
label, mine, nbytes, ref = sys.argv[1], sys.argv[2].split(), int(sys.argv[3]), sys.argv[4]
wall, cpu = map(float, mine)
def rate(t): return nbytes / t / 1e6 if t > 0 else float("inf")
line = f"  {label:<40} {wall:7.2f} s {rate(wall):7.0f} MB/s | cpu {cpu:6.2f} s {rate(cpu):7.0f} MB/s"
if ref != "-":
    rw, rc = map(float, ref.split())
    line += f" | x{rw / wall:5.2f} wall  x{rc / cpu:5.2f} cpu"
print(line)
PY
}

SMALL_LIST="find '$WORK/small' -type f -print0"

echo
echo "Large file: $BIG_BYTES bytes. Median of $RUNS runs; x = openssl time / this time."
t_ossl=$(measure "openssl dgst -sha256 '$WORK/big.bin'")
t_full=$(measure "'$BIN' full '$WORK/big.bin'")
t_xxh=$(measure "xxhsum -H3 '$WORK/big.bin'")
row "openssl dgst -sha256" "$t_ossl" "$BIG_BYTES" -
row "bench_hash full (full_hash, SHA-256)" "$t_full" "$BIG_BYTES" "$t_ossl"
row "xxhsum -H3 (reference)" "$t_xxh" "$BIG_BYTES" "$t_ossl"
echo "  target: full_hash >= 0.90x openssl"

echo
echo "Small files: $SMALL_COUNT files, $SMALL_BYTES bytes."
s_ossl=$(measure "$SMALL_LIST | xargs -0 openssl dgst -sha256")
s_full=$(measure "'$BIN' full '$WORK/small'")
s_xxh=$(measure "$SMALL_LIST | xargs -0 xxhsum -H3")
s_quick=$(measure "'$BIN' quick '$WORK/small'")
row "find | xargs openssl dgst -sha256" "$s_ossl" "$SMALL_BYTES" -
row "bench_hash full (full_hash, SHA-256)" "$s_full" "$SMALL_BYTES" "$s_ossl"
row "find | xargs xxhsum -H3" "$s_xxh" "$SMALL_BYTES" "$s_ossl"
row "bench_hash quick (quick_hash, XXH3)" "$s_quick" "$SMALL_BYTES" "$s_xxh"
echo "  target: full_hash >= 1.00x openssl (the quick row is compared with xxhsum -H3)"

echo
quick_line=$("$BIN" quick "$WORK/big.bin")
read_bytes=$(sed -n 's/.*quick_bytes_read=\([0-9]*\).*/\1/p' <<<"$quick_line")
q_big=$(measure "'$BIN' quick '$WORK/big.bin'")
echo "quick_hash on the large file: read $read_bytes bytes (2 x 262144 = 524288 expected);" \
     "wall/cpu s: $q_big"
[ "$read_bytes" = 524288 ] || { echo "UNEXPECTED quick_hash read size" >&2; exit 1; }
