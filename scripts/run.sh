#!/usr/bin/env bash
# Builds the tool and runs it: the main window when there is a display;
# without one, a whole update of the simulated lens on the command line.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset default >/dev/null

if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  cmake --build --preset default --target vantrel-updater
  exec build/app/vantrel-updater "$@"
fi

cmake --build --preset default --target vantrel-flash vantrel-flash-sample
flash=build/tools/vantrel-flash
sample=build/tools/sample-QD431C.dfu
# Without a display, arguments go to the command-line updater.
if (($#)); then
  exec "$flash" "$@"
fi

echo "No display (DISPLAY and WAYLAND_DISPLAY are unset): updating the simulated lens on the command line."
echo "+ $flash update --simulate $sample"
progress=lines
if [ -t 1 ]; then progress=bar; fi
status=0
"$flash" update --simulate --progress="$progress" "$sample" || status=$?
cat <<EOT

That was the command-line updater, vantrel-flash, sending the sample image to a
simulated lens. To update a real lens:
  1. Let your user open the lens (once):
       sudo cp res/linux/70-vantrel-lens.rules /etc/udev/rules.d/
       sudo udevadm control --reload
  2. Put the lens in its firmware-update mode, connect it by USB, and check that it shows:
       $flash list
  3. Send the firmware:
       $flash update FIRMWARE.dfu
"$flash --help" lists every command, option and exit code; "scripts/run.sh list"
runs one of them here.
EOT
exit "$status"
