#!/usr/bin/env bash
# Builds the tool and opens its main window.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default --target vantrel-updater
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "No display found: the updater window needs a desktop session (DISPLAY or WAYLAND_DISPLAY)." >&2
  exit 1
fi
exec build/app/vantrel-updater "$@"
