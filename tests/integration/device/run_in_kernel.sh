#!/bin/sh
# Runs a test program inside the kernel rig (a real kernel under QEMU with a
# USB HID gadget). Exits 77, which CTest counts as skipped, only where the rig
# itself is not there; a rig that cannot boot (QEMU or a kernel missing and
# not installable) fails the test, so that it never goes quietly unrun.
#   run_in_kernel.sh RIG_RUN_SCRIPT PROGRAM [ARG...]
rig=$1
program=$2
shift 2
[ -x "$rig" ] || { echo "kernel rig not found at $rig: skipped"; exit 77; }
# The rig's "-accel kvm:tcg" fails here (see the shim): software emulation it is.
PATH="$(cd "$(dirname "$0")/../../kernel/qemu-shim" && pwd):$PATH"
export PATH
exec "$rig" --timeout 300 --add "$program" -- "./$(basename "$program")" "$@"
