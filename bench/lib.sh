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
