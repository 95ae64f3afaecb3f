#!/usr/bin/env bash
# Installs every system package Pilvar needs on Debian 12 (idempotent, non-interactive).
# Usage: scripts/setup.sh [--with-browser]   (--with-browser adds what the tests need: Chromium
#   for the end-to-end tests, jdupes and an icon theme for the checks on real trees)
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

PACKAGES=(
  build-essential g++ cmake ninja-build pkg-config git
  libsqlite3-dev libxxhash-dev xxhash libssl-dev openssl
  nlohmann-json3-dev libcli11-dev libfmt-dev libcpp-httplib-dev
  libgtest-dev libgmock-dev
  libwebkit2gtk-4.1-dev libgtk-3-dev libglib2.0-dev
  libvips-dev libexiv2-dev libzip-dev libplist-dev libblkid-dev
  rsync rclone python3 time
)
if [ "${1:-}" = "--with-browser" ]; then
  # The test run: Chromium for the browser tests; jdupes and the icon theme for the checks
  # on real trees.
  PACKAGES+=(chromium xvfb xauth jdupes adwaita-icon-theme)
fi

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ! command -v node >/dev/null 2>&1; then missing+=(nodejs); fi
if ! command -v npm >/dev/null 2>&1; then missing+=(npm); fi

if [ "${#missing[@]}" -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
