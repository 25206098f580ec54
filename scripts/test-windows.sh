#!/usr/bin/env bash
# The Windows stage of the tests: cross-builds the program and the test suite
# with mingw-w64, then, in a throwaway Wine prefix on a virtual X display, runs
# the portable tests (unit and integration, headless windows and the simulated
# lens) as Windows programs and the GUI tests on real Win32 dialogs. Pictures
# of the main window and the About box land in build-windows/gui-screenshots.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${1:-}" = "--on-display" ]; then
  # Second half, on the virtual display: everything that starts Wine.
  wineboot -i >/dev/null 2>&1
  # Wine draws the window frames itself and waits for no window manager
  # (there is none on the virtual display; unmapping would stall 2 s each).
  wine reg add 'HKCU\Software\Wine\X11 Driver' /v Decorated /t REG_SZ /d N /f >/dev/null 2>&1
  wine reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /t REG_SZ /d N /f >/dev/null 2>&1
  # A test that crashes ends at once instead of waiting in Wine's debugger.
  wine reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' /v Debugger /t REG_SZ /d '' /f \
    >/dev/null 2>&1
  # Debian keeps Wine's own fonts where this Wine does not look for them;
  # without Tahoma the dialogs would measure in a wider fallback font.
  if [ -d /usr/share/wine/fonts ]; then cp /usr/share/wine/fonts/*.ttf "$WINEPREFIX/drive_c/windows/Fonts/"; fi
  timeout 120 wineserver -w || true
  wineserver -p  # one server for the whole run instead of one per test
  # The first program of a server starts Wine's own helper processes, which
  # would keep the output pipe of whichever test came first open; start them here.
  wine cmd /c exit >/dev/null 2>&1
  status=0
  # The preset runs a failed test once more: now and then Wine fails to start
  # a program at all (it ends within 0.02 s with no output, and passes alone).
  # A test that really fails fails both times.
  ctest --preset windows || status=$?
  wineserver -k || true
  exit $status
fi

scripts/install-deps-windows.sh --wine
started=$SECONDS

echo "=== windows: configure and build (mingw-w64)"
cmake --preset windows >/dev/null
cmake --build --preset windows
echo "=== windows: installer and zip"
rm -rf build-windows/packages
cpack --preset windows >/dev/null

echo "=== windows: test under Wine"
prefix_root=$(mktemp -d /tmp/vantrel-wine.XXXXXX)
trap 'WINEPREFIX="$prefix_root/prefix" wineserver -k >/dev/null 2>&1 || true; rm -rf "$prefix_root"' EXIT
export WINEPREFIX="$prefix_root/prefix" WINEARCH=win64 WINEDEBUG=-all
# No .NET or HTML engine: Wine would try to download them.
export WINEDLLOVERRIDES="mscoree,mshtml="
mkdir -p build-windows/gui-screenshots
export VANTREL_GUI_SCREENSHOTS="Z:$(pwd)/build-windows/gui-screenshots"
xvfb-run -a -s "-screen 0 1280x1024x24" "$0" --on-display
scripts/check-windows-installer.sh build-windows/packages/VantrelUpdater-*-win64.exe

# The command-line program on a real kernel's USB and HID stack: the kernel
# rig next to the checkout runs it under Wine against USB HID gadget lenses
# played by gadget-lens, a Linux program built here for the guest.
rig=${VANTREL_KERNEL_RIG:-$(pwd)/../shared/kernel-hid/run}
if [ -x "$rig" ]; then
  echo "=== windows: vantrel-flash.exe under Wine against USB lenses in the kernel rig"
  mkdir -p build-windows/kernel-rig
  g++ -std=c++17 -O2 -Wall -Wextra -Werror -o build-windows/kernel-rig/gadget-lens tests/kernel/GadgetLens.cpp
  tests/kernel/wine_in_rig.sh "$rig" build-windows/kernel-rig/prefix tests/kernel/wine_flash.sh \
    tests/kernel/helpers.sh build-windows/tools/vantrel-flash.exe build-windows/kernel-rig/gadget-lens
else
  echo "=== windows: no kernel rig at $rig: vantrel-flash.exe was not run against USB lenses"
fi
echo "=== windows: passed in $((SECONDS - started)) s"
