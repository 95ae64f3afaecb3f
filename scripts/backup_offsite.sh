#!/usr/bin/env bash
# Pilvar's offsite backup: uploads every master folder with rclone to a remote you name
# (typically a `crypt` remote over cloud storage, so the cloud only ever sees encrypted
# bytes), then writes the offsite manifest Pilvar reads to judge offsite coverage.
#
# Usage: backup_offsite.sh [--dry-run] [FOLDER...]
#   --dry-run   show what would be uploaded; writes nothing, not even the manifest
#   FOLDER...   folders to upload (each into a folder of its own name on the remote);
#               without them, the master folders Pilvar hands over in PILVAR_MASTER_FOLDERS
#
# Environment:
#   PILVAR_OFFSITE_REMOTE    rclone remote (and optional path) to upload to;
#                            default "pilvar-offsite:" (create it with `rclone config`)
#   PILVAR_OFFSITE_MANIFEST  where the manifest goes;
#                            default ~/pilvar-backup-staging/offsite-manifest.json
#   PILVAR_MASTER_FOLDERS    lines of "NAME<TAB>FOLDER", set by Pilvar when it runs this script
#   RCLONE_CONFIG            rclone's own: another configuration file
#
# Uploads copy and never delete on the remote. The manifest is the JSON of
# `rclone lsjson -R` over the remote, written to a temporary file and renamed into place,
# so a failed run never leaves a truncated manifest behind.
#
# Exit status: 0 done; 2 bad usage; 3 rclone missing; 4 remote missing; 5 an upload failed;
# 6 the manifest could not be written.
set -uo pipefail

say() { printf 'backup_offsite: %s\n' "$*"; }
fail() {
  local code="$1"
  shift
  printf 'backup_offsite: %s\n' "$*" >&2
  exit "$code"
}

dry_run=0
folders=()
for arg in "$@"; do
  case "$arg" in
    --dry-run) dry_run=1 ;;
    -h | --help)
      sed -n '2,25p' "$0"
      exit 0
      ;;
    -*) fail 2 "unknown option $arg (try --help)" ;;
    *) folders+=("$arg") ;;
  esac
done

remote="${PILVAR_OFFSITE_REMOTE:-pilvar-offsite:}"
manifest="${PILVAR_OFFSITE_MANIFEST:-$HOME/pilvar-backup-staging/offsite-manifest.json}"
case "$manifest" in "~"*) manifest="$HOME${manifest:1}" ;; esac

command -v rclone >/dev/null 2>&1 ||
  fail 3 "rclone is not installed — install it (e.g. apt-get install rclone) and try again"

# The remote must be configured: "name:" or "name:path" with a known name.
case "$remote" in
  *:*) ;;
  *) fail 4 "PILVAR_OFFSITE_REMOTE must name an rclone remote such as 'pilvar-offsite:' (got '$remote')" ;;
esac
remote_name="${remote%%:*}:"
if [ "$remote_name" != ":" ] && [ "${remote:0:1}" != ":" ]; then
  # Read the whole list first: grep -q stops at the first match, and under pipefail rclone's
  # broken pipe would then read as "not configured".
  remotes="$(rclone listremotes 2>/dev/null || true)"
  if ! grep -qxF "$remote_name" <<<"$remotes"; then
    fail 4 "the rclone remote '$remote_name' is not configured — create it with 'rclone config'"
  fi
fi
remote="${remote%/}"
join() { case "$remote" in *:) printf '%s%s' "$remote" "$1" ;; *) printf '%s/%s' "$remote" "$1" ;; esac; }

# name<TAB>folder lines.
pairs=()
if [ "${#folders[@]}" -gt 0 ]; then
  for f in "${folders[@]}"; do
    f="${f%/}"
    pairs+=("$(basename "$f")"$'\t'"$f")
  done
elif [ -n "${PILVAR_MASTER_FOLDERS:-}" ]; then
  while IFS= read -r line; do
    [ -n "$line" ] && pairs+=("$line")
  done <<<"$PILVAR_MASTER_FOLDERS"
fi
[ "${#pairs[@]}" -gt 0 ] || say "no master folders to upload"

failed=()
for pair in "${pairs[@]}"; do
  name="${pair%%$'\t'*}"
  folder="${pair#*$'\t'}"
  if [ ! -d "$folder" ]; then
    say "skipped $name: $folder is not there"
    failed+=("$name")
    continue
  fi
  target="$(join "$name")"
  if [ "$dry_run" = 1 ]; then
    say "would upload $folder → $target"
    rclone copy --dry-run -v "$folder" "$target" 2>&1 | sed 's/^/  /'
    status=${PIPESTATUS[0]}
  else
    say "uploading $folder → $target"
    rclone copy -v --stats 10s --stats-one-line "$folder" "$target" 2>&1 | sed 's/^/  /'
    status=${PIPESTATUS[0]}
  fi
  if [ "$status" != 0 ]; then
    say "upload of $name failed (rclone exit $status)"
    failed+=("$name")
  fi
done

if [ "$dry_run" = 1 ]; then
  say "dry run complete — nothing written"
  [ "${#failed[@]}" -eq 0 ] || exit 5
  exit 0
fi

dir="$(dirname "$manifest")"
mkdir -p "$dir" || fail 6 "cannot create $dir"
tmp="$(mktemp "$dir/.offsite-manifest.XXXXXX")" || fail 6 "cannot write in $dir"
trap 'rm -f "$tmp"' EXIT
say "writing the manifest of $remote"
if ! rclone lsjson -R "$remote" >"$tmp"; then
  fail 6 "listing $remote failed; the previous manifest is kept"
fi
chmod 0644 "$tmp"
mv -f "$tmp" "$manifest" || fail 6 "cannot move the manifest into $manifest"
trap - EXIT
say "manifest written to $manifest"

if [ "${#failed[@]}" -gt 0 ]; then
  say "finished with problems: ${failed[*]}"
  exit 5
fi
say "offsite backup complete"
