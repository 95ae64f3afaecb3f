#!/usr/bin/env bash
# Installs what Pilvar needs, builds it, and starts it: a desktop window where a display
# exists, otherwise the browser form on the loopback interface.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$ROOT/scripts/setup.sh"
bash "$ROOT/scripts/build.sh" Release "$ROOT/build"
exec "$ROOT/build/pilvar" "$@"
