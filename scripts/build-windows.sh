#!/usr/bin/env bash
# Builds the Windows program, build-windows/app/VantrelUpdater.exe, with
# mingw-w64 on Debian 12. The runtime is linked in: the .exe runs on its own.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps-windows.sh
cmake --preset windows >/dev/null
cmake --build --preset windows --target vantrel-updater
echo "Built $(pwd)/build-windows/app/VantrelUpdater.exe"
