#!/usr/bin/env bash
# Installs what the Windows cross build needs on Debian 12, only what is missing:
#   scripts/install-deps-windows.sh          the mingw-w64 compiler, CMake, Ninja, GoogleTest's sources,
#                                            and makensis for the installer
#   scripts/install-deps-windows.sh --wine   also Wine and a virtual X display, to run the results
set -euo pipefail
. "$(dirname "$0")/lib/install-missing.sh"

packages=(cmake ninja-build g++-mingw-w64-x86-64-posix googletest nsis)
if [ "${1:-}" = "--wine" ]; then
  # wine64 runs the 64-bit programs; fonts-wine brings Tahoma (the dialog
  # font) and Marlett; the X libraries are the ones Wine's display driver loads.
  packages+=(wine wine64 fonts-wine xvfb xauth libxrender1 libxcursor1 libxrandr2 libxi6 libxinerama1
             libxcomposite1 libxfixes3 libxxf86vm1)
fi
# The kernel rig next to the checkout runs vantrel-flash.exe under Wine against
# USB lenses: QEMU and a kernel for the rig, udev for Wine's HID bus in the
# guest, and a native compiler for the lens program; the stage never skips.
if [ "${1:-}" = "--wine" ] && [ -d "$(dirname "$0")/../../shared/kernel-hid" ]; then
  packages+=(g++ qemu-system-x86 linux-image-amd64 busybox-static cpio udev)
fi
install_missing "${packages[@]}"
