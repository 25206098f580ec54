#!/usr/bin/env bash
# Builds and runs every test: a plain build (GUI tests under a virtual X
# display), then again under AddressSanitizer + UndefinedBehaviorSanitizer,
# the threaded non-GUI tests under ThreadSanitizer with the fault soak and the
# reconnect soak, the fuzz targets for a minute each, and last the Windows
# build under Wine (scripts/test-windows.sh installs what that stage needs).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

export LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"

run_suite() {
  local preset=$1
  echo "=== ${preset}: configure and build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  echo "=== ${preset}: test"
  # -noreset: an X server whose last client leaves resets and refuses the
  # next one meanwhile; the GUI tests come and go one program at a time.
  xvfb-run -a -s "-screen 0 1280x1024x24 -noreset" ctest --preset "$preset"
}

run_suite default
run_suite asan
run_suite tsan
echo "=== tsan: fault soak and reconnect soak"
scripts/soak.sh --preset tsan 200 --seed 1
scripts/soak.sh --preset tsan reconnect
echo "=== fuzz: 60 s a target under AddressSanitizer + UndefinedBehaviorSanitizer"
scripts/fuzz.sh 60
# The Debian package from a release build (warnings as errors), under lintian.
scripts/check-package.sh
scripts/test-windows.sh
echo "=== all suites passed"
