# Shared pieces of the benchmark scripts (sourced, not run).

# install_peers PACKAGE...: installs the Debian packages not yet present (the caller lists
# only what is missing); quiet, with one apt update when the first attempt fails.
install_peers() {
  [ "$#" -gt 0 ] || return 0
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  echo "installing $*"
  $sudo apt-get install -y -q "$@" >/dev/null 2>&1 ||
    { $sudo apt-get update -q >/dev/null && $sudo apt-get install -y -q "$@" >/dev/null; }
}

# drop_caches: writes dirty pages and empties the page cache, so the next run reads from the
# disk (a cold run). Needs root (or sudo).
drop_caches() {
  sync
  if [ "$(id -u)" -eq 0 ]; then
    echo 3 >/proc/sys/vm/drop_caches
  else
    echo 3 | sudo tee /proc/sys/vm/drop_caches >/dev/null
  fi
}

# pilvar_env HOME_DIR: the environment prefix that runs the pilvar command on its own
# profile (database, settings, logs and reports under HOME_DIR), apart from the user's.
pilvar_env() {
  printf "env HOME='%s' PILVAR_HOME='%s/profile' XDG_DATA_HOME= XDG_CONFIG_HOME=" "$1" "$1"
}

# pilvar_exact_groups DB TSV: writes "group id<TAB>relative path" for every present member
# of every exact duplicate group in the inventory DB (paths relative to the scanned root).
pilvar_exact_groups() {
  python3 - "$1" "$2" <<'PY'
import sqlite3, sys
db = sqlite3.connect(f"file:{sys.argv[1]}?mode=ro", uri=True)
with open(sys.argv[2], "w", encoding="utf-8", errors="surrogateescape") as out:
    for gid, rel in db.execute(
        "SELECT m.group_id, f.relative_path FROM duplicate_members m "
        "JOIN duplicate_groups g ON g.id = m.group_id JOIN files f ON f.id = m.file_id "
        "WHERE g.match_level = 'exact' AND f.is_present = 1"):
        out.write(f"{gid}\t{rel}\n")
PY
}

# ensure_corpus GENERATOR WORK FILES TOTAL: makes WORK/corpus with the seeded generator, with
# its summary (WORK/S.json) and manifest (WORK/M.tsv), unless a corpus made there with the
# same arguments is already present.
ensure_corpus() {
  local gen="$1" work="$2" files="$3" total="$4"
  local stamp="files=$files total=$total seed=42"
  mkdir -p "$work"
  if [ "$(cat "$work/corpus.stamp" 2>/dev/null)" != "$stamp" ] || [ ! -f "$work/M.tsv" ]; then
    echo "generating corpus ($stamp) in $work/corpus"
    rm -rf "$work/corpus" "$work/corpus.stamp"
    python3 "$gen" "$work/corpus" --files "$files" --total "$total" --seed 42 \
      --summary "$work/S.json" --manifest "$work/M.tsv" >/dev/null
    echo "$stamp" >"$work/corpus.stamp"
  fi
}

# Warm-cache figures assume that file data read by the warm-up run is still in the page cache
# when the timed runs read it. Some machines run a kernel daemon (DAMON's "pageout" scheme)
# that writes out and drops pages left untouched for a few seconds, which turns warm runs
# into cold ones between two runs; say so before any figure is taken.
warn_page_reclaim() {
  local state
  for state in /sys/kernel/mm/damon/admin/kdamonds/*/state; do
    [ -r "$state" ] && [ "$(cat "$state" 2>/dev/null)" = on ] || continue
    echo "warning: a DAMON reclaim daemon is on ($state): data can leave the page cache" \
      "between runs, so warm-cache figures may be cold ones (as root: echo off > $state)" >&2
    return 0
  done
}
warn_page_reclaim
