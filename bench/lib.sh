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
