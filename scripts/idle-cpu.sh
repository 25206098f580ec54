#!/usr/bin/env bash
# CPU time a program uses while left alone: starts it, lets it settle for 3 s,
# then reads its user and system time from /proc over SECONDS (default 60).
# For the idle window: xvfb-run -a scripts/idle-cpu.sh build/app/vantrel-updater 60
set -euo pipefail
program=$1
seconds=${2:-60}
"$program" & pid=$!
trap 'kill $pid 2>/dev/null || true' EXIT
sleep 3
cpu_ticks() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
start_ticks=$(cpu_ticks)
start=$(date +%s.%N)
sleep "$seconds"
end_ticks=$(cpu_ticks)
end=$(date +%s.%N)
hz=$(getconf CLK_TCK)
awk -v t="$((end_ticks - start_ticks))" -v hz="$hz" -v s="$start" -v e="$end" -v load="$(cut -d' ' -f1 /proc/loadavg)" \
  'BEGIN { printf "%.3f s of CPU over %.1f s = %.2f %% (load average %s)\n", t / hz, e - s, 100 * t / hz / (e - s), load }'
