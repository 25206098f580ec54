#!/usr/bin/env bash
# The fault soak: seeded fault-injected transfers through the real update core
# and device link on the simulated lens, or the reconnect soak.
#
#   scripts/soak.sh [--preset P] N [--seed S] [--large-every L] [--hang-seconds H]
#   scripts/soak.sh [--preset P] reconnect [--cycles C] [--closes K]
#
# Builds the soak program in the preset's build folder (default: default; tsan
# runs it under ThreadSanitizer) if needed, then runs it. The transfer soak's
# last line is "N runs: R right, F false successes, H hangs"; it exits 0 only
# when every run was right. A wrong run prints its seed: `scripts/soak.sh 1
# --seed S` replays it.
set -euo pipefail
cd "$(dirname "$0")/.."

preset=default
if [ "${1:-}" = "--preset" ]; then
  preset=$2
  shift 2
fi
case "$preset" in
  default) build=build ;;
  *) build=build-$preset ;;
esac

if [ ! -f "$build/build.ninja" ]; then
  cmake --preset "$preset" >/dev/null
fi
cmake --build "$build" --target vantrel_soak >/dev/null

export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}"
exec "$build/tests/soak/vantrel_soak" "$@"
