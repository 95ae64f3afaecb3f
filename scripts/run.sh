#!/usr/bin/env bash
# Installs what Pilvar needs, builds it, and starts it: a desktop window where a display
# exists, otherwise the browser form on the loopback interface.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$ROOT/scripts/setup.sh"
# Only what runs: the program (with the web app it serves); the test programs are the test
# command's business.
bash "$ROOT/scripts/build.sh" Release "$ROOT/build" pilvar
exec "$ROOT/build/pilvar" "$@"
