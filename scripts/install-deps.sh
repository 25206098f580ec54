#!/usr/bin/env bash
# Installs what building and testing need on Debian 12, only what is missing.
set -euo pipefail
. "$(dirname "$0")/lib/install-missing.sh"

packages=(build-essential cmake ninja-build pkg-config libgtk-3-dev libx11-dev
          googletest libgtest-dev libgmock-dev xvfb xauth)
# scripts/check-package.sh: lintian, and appstreamcli for the AppStream metadata.
packages+=(lintian appstream)
# The session-hold test runs a private D-Bus with a stand-in logind on it.
packages+=(dbus-daemon)
# The check of the committed pictures (scripts/make_resources.py --check).
packages+=(python3)
# The kernel rig next to the checkout boots a kernel under QEMU for the kernel
# tests (ctest -L kernel); with what it needs installed they run, never skip.
if [ -d "$(dirname "$0")/../../shared/kernel-hid" ]; then
  packages+=(qemu-system-x86 linux-image-amd64 busybox-static cpio)
fi
install_missing "${packages[@]}"
