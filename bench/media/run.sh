#!/usr/bin/env bash
# Media benchmark: Pilvar's image analysis (facts and perceptual hash of every photo) beside
# findimagedupes, and Pilvar's thumbnail making beside vipsthumbnail, on the same generated
# photos; then checks that every resized copy lands in the similar group of its original.
# Figures are medians of RUNS timed rounds after one warm-up round (photos in the page
# cache), each round running every tool in turn;
# peak memory is the largest maximum resident set size /usr/bin/time -v reported.
#
#   pilvar media     `pilvar scan` into a fresh PILVAR_HOME (untimed), then `pilvar media`
#                    (timed) -- measured while the command exists in the build
#   engine extract   bench_media: a fresh inventory, scan, MediaEngine::extract_all
#   findimagedupes   findimagedupes -R -q over the corpus
#   vipsthumbnail    one vipsthumbnail process making 240 px JPEGs (quality 80) of every photo;
#                    "vipsthumbnail x2" runs two of them side by side (one per core)
#   pilvar thumbs    bench_media: ensure_thumbnail over every photo from one caller per core
#                    (screens ask from several web requests at once); "x1" from one caller
#
# Corpus (bench_media generate, seeded): BENCH_PHOTOS photos, half of them 4000 x 3000
# (12 MP) originals of distinct scenes, half their copies resized by 60..90 % and
# re-encoded at a lower quality.
#
# Usage: bench/media/run.sh [BUILD_DIR]   (default: build-media-bench, a Release build with
#        bench_media built; its `pilvar` program is used when present)
# Environment: BENCH_PHOTOS (500), BENCH_RUNS (3), BENCH_SEED (42), BENCH_WORK (folder for
#        the corpus and outputs, default /tmp/pilvar-bench-media; a corpus made there with
#        the same parameters is reused).
set -euo pipefail
. "$(cd "$(dirname "$0")/.." && pwd)/lib.sh"

HERE="$(cd "$(dirname "$0")" && pwd)"
ROOT="$(git -C "$HERE" rev-parse --show-toplevel 2>/dev/null || (cd "$HERE/../.." && pwd))"
BUILD="${1:-$ROOT/build-media-bench}"
BIN="$BUILD/bench/bench_media"
PILVAR="$BUILD/pilvar"
PHOTOS="${BENCH_PHOTOS:-500}"
RUNS="${BENCH_RUNS:-3}"
SEED="${BENCH_SEED:-42}"
WORK="${BENCH_WORK:-/tmp/pilvar-bench-media}"
SCENES=$(((PHOTOS + 1) / 2))

[ -x "$BIN" ] || { echo "build bench_media first: cmake --build $BUILD --target bench_media" >&2; exit 1; }

# Peer tools are Debian packages; install the missing ones (nothing else is installed).
missing=()
command -v findimagedupes >/dev/null || missing+=(findimagedupes)
command -v vipsthumbnail >/dev/null || missing+=(libvips-tools)
command -v /usr/bin/time >/dev/null || missing+=(time)
install_peers "${missing[@]}"

mkdir -p "$WORK"
CORPUS="$WORK/photos"
STAMP="scenes=$SCENES seed=$SEED"
if [ "$(cat "$WORK/corpus.stamp" 2>/dev/null)" != "$STAMP" ]; then
  echo "generating $((2 * SCENES)) photos ($STAMP) in $CORPUS"
  rm -rf "$CORPUS" "$WORK/corpus.stamp"
  "$BIN" generate "$CORPUS" "$SCENES" "$SEED" >/dev/null
  echo "$STAMP" >"$WORK/corpus.stamp"
fi
OUT="$WORK/out"
rm -rf "$OUT"
mkdir -p "$OUT"
ls "$CORPUS"/originals/*.jpg "$CORPUS"/resized/*.jpg >"$OUT/photos.list"

# tool NAME SETUP CMD: registers a tool; run_tools runs SETUP (untimed) then CMD for every
# tool once as a warm-up, then RUNS rounds with CMD under /usr/bin/time -v. Rounds visit the
# tools in turn, so a change in the machine's load falls on all of them alike. Keeps the last
# run's output in $OUT/NAME.out, every timed run's output in $OUT/NAME.runs and every timed
# run's figures in $OUT/NAME.time.
NAMES=(); SETUPS=(); CMDS=()
tool() { NAMES+=("$1"); SETUPS+=("$2"); CMDS+=("$3"); }
run_once() {
  local name="$1" setup="$2" cmd="$3" timed="$4"
  bash -c "$setup" >/dev/null 2>"$OUT/$name.err" || { cat "$OUT/$name.err" >&2; exit 1; }
  if [ "$timed" = 0 ]; then
    bash -c "$cmd" >"$OUT/$name.out" 2>"$OUT/$name.err" || { cat "$OUT/$name.err" >&2; exit 1; }
    return
  fi
  /usr/bin/time -v -o "$OUT/time.v" bash -c "$cmd" >"$OUT/$name.out" 2>"$OUT/$name.err" ||
    { cat "$OUT/$name.err" >&2; exit 1; }
  cat "$OUT/$name.out" >>"$OUT/$name.runs"
  { cat "$OUT/time.v"; echo "--"; } >>"$OUT/$name.time"
}
run_tools() {
  local round i
  for round in $(seq 0 "$RUNS"); do
    [ "$round" = 0 ] && echo "warm-up round" || echo "round $round of $RUNS (load $(cut -d' ' -f1 /proc/loadavg))"
    for i in "${!NAMES[@]}"; do
      run_once "${NAMES[$i]}" "${SETUPS[$i]}" "${CMDS[$i]}" "$([ "$round" = 0 ] && echo 0 || echo 1)"
    done
  done
}

# The CLI path needs `pilvar media` (and `pilvar dedupe` for the grouping check) in the build.
cli_has() {
  [ -x "$PILVAR" ] || return 1
  local home rc=0
  home="$(mktemp -d "$WORK/probe.XXXXXX")"
  PILVAR_HOME="$home" "$PILVAR" "$1" >"$home/out" 2>&1 || true
  grep -q "is not available in this build" "$home/out" && rc=1
  rm -rf "$home"
  return $rc
}
HOME_DIR="$OUT/home"
# A fresh support folder with images included in detection, and the corpus scanned into it.
CLI_SETUP="rm -rf '$HOME_DIR' && mkdir -p '$HOME_DIR' &&
  echo '{\"duplicate_include_media\": true}' >'$HOME_DIR/config.json' &&
  PILVAR_HOME='$HOME_DIR' '$PILVAR' scan '$CORPUS'"

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) cores" | tee "$OUT/load"
if cli_has media; then
  tool pilvar_media "$CLI_SETUP" "PILVAR_HOME='$HOME_DIR' '$PILVAR' media"
else
  echo "(pilvar media is not in this build: measuring the engine only)"
fi
tool engine_extract ":" "'$BIN' extract '$OUT/engine.db' '$CORPUS'"
tool findimagedupes ":" "findimagedupes -R -q '$CORPUS'"
tool vipsthumbnail "rm -rf '$OUT/vt' && mkdir -p '$OUT/vt'" \
  "xargs -a '$OUT/photos.list' -d '\n' vipsthumbnail -s 240 -o '$OUT/vt/%s.jpg[Q=80,strip]'"
# Two processes, each over every other photo, so both get the same mix of sizes.
awk 'NR % 2 == 1' "$OUT/photos.list" >"$OUT/photos.odd"
awk 'NR % 2 == 0' "$OUT/photos.list" >"$OUT/photos.even"
VT2="xargs -d '\n' vipsthumbnail -s 240 -o '$OUT/vt2/%s.jpg[Q=80,strip]'"
tool vipsthumbnail_x2 "rm -rf '$OUT/vt2' && mkdir -p '$OUT/vt2'" \
  "$VT2 <'$OUT/photos.odd' & odd=\$!; $VT2 <'$OUT/photos.even' && wait \$odd"
tool pilvar_thumbs ":" "'$BIN' thumbs '$CORPUS' '$OUT/thumbs'"
tool pilvar_thumbs_x1 ":" "'$BIN' thumbs '$CORPUS' '$OUT/thumbs1' 1"
run_tools
echo "load after:  $(cut -d' ' -f1-3 /proc/loadavg)" | tee -a "$OUT/load"

# Similar groups: `pilvar dedupe` over the CLI inventory when the build has it, else the
# detection engine over the engine's inventory.
if cli_has media && cli_has dedupe; then
  PILVAR_HOME="$HOME_DIR" "$PILVAR" dedupe >"$OUT/dedupe.out" 2>&1
  python3 - "$HOME_DIR/pilvar.db" "$OUT/similar.tsv" <<'EOF'
import sqlite3, sys
con = sqlite3.connect(sys.argv[1])
rows = con.execute("SELECT m.group_id, f.relative_path FROM duplicate_members m"
                   " JOIN duplicate_groups g ON g.id = m.group_id JOIN files f ON f.id = m.file_id"
                   " WHERE g.match_level = 'similar' ORDER BY m.group_id, m.id")
with open(sys.argv[2], "w") as f:
    for gid, rel in rows:
        f.write(f"{gid}\t{rel}\n")
EOF
  echo "pilvar dedupe" >"$OUT/similar.source"
else
  "$BIN" similar "$OUT/engine.db" "$CORPUS" "$OUT/similar.tsv" >"$OUT/similar.json"
  echo "DuplicateEngine::detect (bench_media)" >"$OUT/similar.source"
fi

python3 "$HERE/report.py" "$OUT" "$CORPUS" "$SCENES"
