#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer) in build-fuzz and runs each in turn for SECONDS
# (default 60), from its seed inputs in tests/fuzz/corpus/<target>/ and what
# earlier runs here added in build-fuzz/corpus/<target>/.
#
#   scripts/fuzz.sh [SECONDS] [TARGET...]
#
# Prints each target's runs and runs per second. A finding (a crash, a
# sanitizer report, a broken rule, an input that takes over 30 s) is saved as
# build-fuzz/findings/<target>/crash-... (or timeout-...); the script goes on
# with the next target and exits non-zero at the end. Replay one with
# `build-fuzz/tests/fuzz/<target> FILE`.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
shift || true
targets=("$@")
if ((${#targets[@]} == 0)); then
  targets=(fuzz_firmware_file fuzz_lens_reply fuzz_transfer_machine)
fi

scripts/install-fuzz-deps.sh
build=build-fuzz
if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja \
    -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link \
    -DVANTREL_SANITIZE=address,undefined -DVANTREL_WITH_GTK=OFF -DVANTREL_FUZZ=ON \
    -DVANTREL_WARNINGS_AS_ERRORS=ON >/dev/null
fi
cmake --build "$build" --target "${targets[@]}"

export ASAN_OPTIONS="${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
if command -v llvm-symbolizer-14 >/dev/null; then
  export ASAN_SYMBOLIZER_PATH="${ASAN_SYMBOLIZER_PATH:-$(command -v llvm-symbolizer-14)}"
fi

failed=()
for target in "${targets[@]}"; do
  corpus=$build/corpus/$target
  findings=$build/findings/$target
  log=$build/findings/$target.log
  mkdir -p "$corpus" "$findings"
  echo "=== $target: ${seconds} s"
  status=0
  "$build/tests/fuzz/$target" -max_total_time="$seconds" -timeout=30 -print_final_stats=1 \
    -artifact_prefix="$findings/" "$corpus" "tests/fuzz/corpus/$target" >"$log" 2>&1 || status=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n 1)
  coverage=$(grep -o 'cov: [0-9]*' "$log" | tail -n 1 || true)
  echo "$target: ${runs:-?} runs, ${speed:-?} runs/s, ${coverage:-cov: ?}, corpus $(find "$corpus" -type f | wc -l) inputs"
  if [ "$status" -ne 0 ]; then
    echo "$target: FINDING (exit $status); the report:"
    grep -E -A30 '==ERROR|fuzz check failed|runtime error|SUMMARY|Test unit written' "$log" | head -n 60 || tail -n 40 "$log"
    failed+=("$target")
  fi
done

if ((${#failed[@]})); then
  echo "fuzzing found something in: ${failed[*]} (inputs in $build/findings/)"
  exit 1
fi
echo "fuzzing: nothing found"
