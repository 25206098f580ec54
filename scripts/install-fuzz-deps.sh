#!/usr/bin/env bash
# Installs what the fuzz targets need on Debian 12, only what is missing:
# clang with its libFuzzer and sanitizer runtimes, and llvm-symbolizer for
# readable stacks in a finding's report.
set -euo pipefail
. "$(dirname "$0")/lib/install-missing.sh"

packages=(clang-14 libclang-rt-14-dev llvm-14)
install_missing "${packages[@]}"
