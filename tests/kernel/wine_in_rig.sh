#!/bin/sh
# Runs a shell script inside the kernel rig with the host's root at /host, so
# that Windows programs run there under the host's Wine against the rig's USB
# HID gadgets. Makes the Wine prefix first (the rig's wine-prefix, which
# installs Wine and udev where they are missing). The script gets the
# prefix's path as its argument; the programs and the scripts it sources lie
# beside it in one folder.
#   wine_in_rig.sh RIG_RUN_SCRIPT PREFIX_DIR SCRIPT FILE...
set -u
rig=$1
prefix_dir=$2
script=$3
shift 3
[ -x "$rig" ] || { echo "kernel rig not found at $rig" >&2; exit 2; }
# The rig's "-accel kvm:tcg" fails here (see the shim): software emulation it is.
PATH="$(cd "$(dirname "$0")/qemu-shim" && pwd):$PATH"
export PATH
started=$(date +%s)
prefix=$("$(dirname "$rig")/wine-prefix" "$prefix_dir") || { echo "wine-prefix failed" >&2; exit 1; }
stage=$(mktemp -d) || exit 1
trap 'rm -rf "$stage"' EXIT
cp "$script" "$stage/" || exit 1
for file in "$@"; do cp "$file" "$stage/" || exit 1; done
"$rig" --host-root --timeout 900 --mem 2048 --add "$stage" -- sh "./$(basename "$script")" "$prefix"
status=$?
echo "(the boot, Wine's prefix included, took $(($(date +%s) - started)) s)"
exit $status
