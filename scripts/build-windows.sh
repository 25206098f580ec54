#!/usr/bin/env bash
# Builds the Windows program, build-windows/app/VantrelUpdater.exe, with
# mingw-w64 on Debian 12 (the runtime is linked in: the .exe runs on its own),
# and packs it with the command-line tools, stripped, into
#   build-windows/packages/VantrelUpdater-<version>-win64.exe   the installer (makensis)
#   build-windows/packages/VantrelUpdater-<version>-win64.zip   the same programs, to run from anywhere
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps-windows.sh
cmake --preset windows >/dev/null
cmake --build --preset windows --target vantrel-updater vantrel-flash vantrel-pack
rm -rf build-windows/packages
cpack --preset windows >/dev/null
echo "Built $(pwd)/build-windows/app/VantrelUpdater.exe"
for package in build-windows/packages/VantrelUpdater-*-win64.{exe,zip}; do
  echo "Packed $(pwd)/$package"
done
