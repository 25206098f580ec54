#!/bin/sh
# The updater's host cost on a real hidraw link: in one boot of the kernel rig
# (a real kernel under QEMU; the lens is a USB HID gadget looped back through
# dummy_hcd, which does not pace reports by USB frames), a 1 MiB image goes to
# the same lens by the plain single-threaded host and by `vantrel-flash
# update`, taking turns, and the wall times, their medians and the ratio are
# printed. A third host between them, the plain host in the updater's thread
# structure (a writer, a reader that hands each answer over, 60 ticks a
# second; `hidraw-plain-host send-workers`), shows what that structure costs
# by itself. A benchmark: it prints numbers and fails only when a run fails.
#
#   hidraw_host_bench.sh [--pairs N] [--strace] RIG_RUN VANTREL_FLASH GADGET_LENS PLAIN_HOST
#
# --strace adds one more run of each under `strace -f -c` (strace from this
# machine goes into the guest) and prints the counts per system call.
set -u
if [ "${1:-}" = "--inside" ]; then
  shift
  pairs=$1 strace=$2
  work=/tmp/bench
  mkdir -p "$work"
  node_g=$(gadget plug) || { echo "FAIL: gadget plug"; exit 1; }
  node_h=""
  for i in $(seq 1 100); do
    for n in /sys/class/hidraw/hidraw*; do [ -e "$n" ] && node_h=/dev/$(basename "$n"); done
    [ -n "$node_h" ] && [ -e "$node_h" ] && break
    sleep 0.05
  done
  [ -n "$node_h" ] || { echo "FAIL: no hidraw node"; exit 1; }
  head -c 1048576 /dev/urandom >"$work/payload.bin"
  ./vantrel-flash pack --format 0.3 --model QD431C --version 10.05 --payload "$work/payload.bin" \
    --out "$work/fw.dfu" >/dev/null || { echo "FAIL: pack"; exit 1; }
  echo "lens gadget $node_g, host node $node_h; 1 MiB image: 1024 blocks, 19,456 data reports"
  echo "kernel $(uname -r), $(grep -c ^processor /proc/cpuinfo) processor(s) in the guest"
  failures=0
  # run NAME COMMAND...: one transfer to a fresh lens program; sets $took and
  # adds it to $work/NAME.times, or fails.
  run() {
    name=$1; shift
    rm -f "$work/ready" "$work/got.bin"
    ./gadget-lens --node "$node_g" --out "$work/got.bin" --ready "$work/ready" --idle 60 >"$work/lens.log" 2>&1 &
    lens=$!
    i=0; while [ ! -e "$work/ready" ] && [ $i -lt 200 ]; do i=$((i + 1)); sleep 0.05; done
    ./hidraw-plain-host time "$@" >"$work/run.log" 2>&1; status=$?
    wait $lens; lens_status=$?
    took=$(sed -n 's/^took \([0-9.]*\) s, cpu \([0-9.]*\) s$/\1/p' "$work/run.log")
    cpu=$(sed -n 's/^took \([0-9.]*\) s, cpu \([0-9.]*\) s$/\2/p' "$work/run.log")
    if [ $status != 0 ] || [ $lens_status != 0 ] || ! cmp -s "$work/payload.bin" "$work/got.bin"; then
      echo "FAIL: $name exited $status, lens $lens_status"; sed 's/^/  /' "$work/run.log" "$work/lens.log"
      failures=$((failures + 1)); return 1
    fi
    echo "$took" >>"$work/$name.times"
    echo "$cpu" >>"$work/$name.cpu"
    sed -n 's/.*; \([0-9.]*\) s from the start report to the finishing report$/\1/p' "$work/lens.log" >>"$work/$name.lens"
  }
  rm -f "$work"/*.times "$work"/*.cpu "$work"/*.lens
  echo "wall time (processor time of the host program in brackets); the ratios are to the plain host"
  echo " round          plain host     plain host, workers           vantrel-flash  workers  vantrel-flash"
  for p in $(seq 1 "$pairs"); do
    run plain ./hidraw-plain-host send "$node_h" "$work/payload.bin" || continue
    a=$took ac=$cpu
    run workers ./hidraw-plain-host send-workers "$node_h" "$work/payload.bin" 60 || continue
    w=$took wc=$cpu
    run flash ./vantrel-flash update --progress=lines -q "$work/fw.dfu" || continue
    b=$took bc=$cpu
    awk -v p="$p" -v a="$a" -v w="$w" -v b="$b" -v ac="$ac" -v wc="$wc" -v bc="$bc" \
      'BEGIN { printf "%6d %9.3f s (%6.3f s) %9.3f s (%6.3f s) %9.3f s (%6.3f s) %8.3f %14.3f\n", p, a, ac, w, wc, b, bc, w / a, b / a }'
  done
  median() { sort -n "$1" | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
  if [ -s "$work/plain.times" ] && [ -s "$work/workers.times" ] && [ -s "$work/flash.times" ]; then
    a=$(median "$work/plain.times") w=$(median "$work/workers.times") b=$(median "$work/flash.times")
    ac=$(median "$work/plain.cpu") wc=$(median "$work/workers.cpu") bc=$(median "$work/flash.cpu")
    awk -v a="$a" -v w="$w" -v b="$b" -v ac="$ac" -v wc="$wc" -v bc="$bc" \
      'BEGIN { printf "median%9.3f s (%6.3f s) %9.3f s (%6.3f s) %9.3f s (%6.3f s) %8.3f %14.3f\n", a, ac, w, wc, b, bc, w / a, b / a }'
  fi
  # The same transfers as the lens saw them: from the start report to the
  # finishing report, without each program's start-up and close.
  if [ -s "$work/plain.lens" ] && [ -s "$work/workers.lens" ] && [ -s "$work/flash.lens" ]; then
    echo
    echo "as the lens saw them, from the start report to the finishing report"
    echo " round   plain host  workers  vantrel-flash  workers  vantrel-flash"
    paste "$work/plain.lens" "$work/workers.lens" "$work/flash.lens" |
      awk '{ printf "%6d %10.3f s %7.3f s %12.3f s %8.3f %14.3f\n", NR, $1, $2, $3, $2 / $1, $3 / $1 }'
    a=$(median "$work/plain.lens") w=$(median "$work/workers.lens") b=$(median "$work/flash.lens")
    awk -v a="$a" -v w="$w" -v b="$b" 'BEGIN { printf "median%10.3f s %7.3f s %12.3f s %8.3f %14.3f\n", a, w, b, w / a, b / a }'
  fi
  if [ -n "$strace" ]; then
    for host in plain workers flash; do
      case $host in
        plain) set -- ./hidraw-plain-host send "$node_h" "$work/payload.bin" ;;
        workers) set -- ./hidraw-plain-host send-workers "$node_h" "$work/payload.bin" 60 ;;
        *) set -- ./vantrel-flash update --progress=lines -q "$work/fw.dfu" ;;
      esac
      run "$host-strace" "$strace" -f -c -o "$work/$host.strace" "$@" || continue
      echo; echo "== strace -f -c, $host: $took s"; cat "$work/$host.strace"
    done
  fi
  [ $failures = 0 ] || { echo "$failures runs failed"; exit 1; }
  exit 0
fi

pairs=3 trace=0
while [ $# -gt 0 ]; do
  case "$1" in
    --pairs) pairs=$2; shift 2 ;;
    --strace) trace=1; shift ;;
    *) break ;;
  esac
done
[ $# = 4 ] || { sed -n '12,15p' "$0"; exit 2; }
rig=$1
[ -x "$rig" ] || { echo "kernel rig not found at $rig"; exit 2; }
stage=$(mktemp -d) || exit 1
trap 'rm -rf "$stage"' EXIT
cp "$0" "$stage/bench.sh" && cp "$2" "$stage/vantrel-flash" && cp "$3" "$stage/gadget-lens" &&
  cp "$4" "$stage/hidraw-plain-host" || exit 1
adds="--add $stage" strace=""
if [ $trace = 1 ]; then
  strace=$(command -v strace) || { echo "--strace needs strace on this machine"; exit 2; }
  adds="$adds --add $strace"
fi
echo "host: $(nproc) processors, load average $(cut -d' ' -f1-3 /proc/loadavg), $(date -u '+%Y-%m-%d %H:%M UTC')"
# shellcheck disable=SC2086
"$rig" --timeout 900 $adds -- sh ./bench.sh --inside "$pairs" "$strace"
