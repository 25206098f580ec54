#!/bin/sh
# Runs a shell script inside the kernel rig (a real kernel under QEMU with USB
# HID gadgets), with the programs and the scripts it sources beside it in one
# folder. Exits 77, which CTest counts as skipped, only where the rig itself is
# not there.
#   run_in_rig.sh RIG_RUN_SCRIPT SCRIPT FILE...
rig=$1
script=$2
shift 2
[ -x "$rig" ] || { echo "kernel rig not found at $rig: skipped"; exit 77; }
# The rig's "-accel kvm:tcg" fails here (see the shim): software emulation it is.
PATH="$(cd "$(dirname "$0")/qemu-shim" && pwd):$PATH"
export PATH
stage=$(mktemp -d) || exit 1
trap 'rm -rf "$stage"' EXIT
cp "$script" "$stage/" || exit 1
for file in "$@"; do cp "$file" "$stage/" || exit 1; done
"$rig" --timeout 300 --add "$stage" -- sh "./$(basename "$script")"
