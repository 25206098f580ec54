#!/bin/sh
# Runs a test program inside the kernel rig (a real kernel under QEMU with a
# USB HID gadget). Exits 77, which CTest counts as skipped, where the rig
# cannot boot: no rig script, no QEMU or no kernel image on this machine.
#   run_in_kernel.sh RIG_RUN_SCRIPT PROGRAM [ARG...]
rig=$1
program=$2
shift 2
[ -x "$rig" ] || { echo "kernel rig not found at $rig: skipped"; exit 77; }
command -v qemu-system-x86_64 >/dev/null 2>&1 || { echo "qemu-system-x86_64 is not installed: skipped"; exit 77; }
ls /boot/vmlinuz-* >/dev/null 2>&1 || { echo "no kernel image in /boot: skipped"; exit 77; }
exec "$rig" --timeout 300 --add "$program" -- "./$(basename "$program")" "$@"
