#!/bin/sh
# Inside the kernel rig: lenses as USB HID gadgets, each played by gadget-lens
# on its /dev/hidgN, updated at once by `vantrel-flash update --all` through
# the kernel's USB, HID and hidraw drivers. Every lens side writes the payload
# it reassembled; each must be the packed payload byte for byte.
set -u
work=/tmp/flash-all
mkdir -p "$work"
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
# Waits (up to 5 s) for a file that a lens program creates once its node is open.
wait_for_file() {
  i=0
  while [ ! -e "$1" ]; do
    i=$((i + 1)); [ "$i" -gt 100 ] && return 1
    sleep 0.05
  done
}
# lens NAME NODE [OPTION...]: a lens program on NODE in the background, its
# payload in $work/NAME.bin, its output in $work/NAME.log, its pid in pid_NAME.
lens() {
  name=$1 node=$2; shift 2
  rm -f "$work/$name.bin" "$work/$name.ready"
  ./gadget-lens --node "$node" --out "$work/$name.bin" --ready "$work/$name.ready" --idle 60 "$@" \
    >"$work/$name.log" 2>&1 &
  eval "pid_$name=$!"
  wait_for_file "$work/$name.ready" || fail "lens $name did not open $node"
}
# finished NAME EXPECTED_STATUS: the lens program's exit status, and its output.
finished() {
  eval "wait \$pid_$1"; status=$?
  sed "s/^/  lens $1: /" "$work/$1.log"
  [ "$status" = "$2" ] || fail "lens $1 ended with $status, not $2"
}
same_payload() {
  cmp "$work/payload.bin" "$work/$1.bin" || fail "lens $1 did not receive exactly the payload"
}
# The id a lens should have: the USB bus of the emulated controller its
# gadget is bound to, port 1 of that bus's root hub, as the kernel's tree says.
expected_id() {
  udc=$(cat "/sys/kernel/config/usb_gadget/$1/UDC")
  for bus in /sys/devices/platform/dummy_hcd."${udc#dummy_udc.}"/usb*; do echo "$(basename "$bus")-1"; done
}
flash() {
  echo "\$ vantrel-flash $*"
  ./vantrel-flash "$@" >"$work/flash.log" 2>&1; status=$?
  sed 's/^/  /' "$work/flash.log"
  return $status
}

node_a=$(gadget plug --name a) || { echo "FAIL: gadget a"; exit 1; }
node_b=$(gadget plug --name b) || { echo "FAIL: gadget b"; exit 1; }
echo "lens a on $node_a, lens b on $node_b"
# 81 blocks, the last one partly filled (a whole number of words, as files must be).
head -c 82220 /dev/urandom >"$work/payload.bin"
./vantrel-flash pack --format 0.3 --model QD431C --version 10.05 --payload "$work/payload.bin" \
  --out "$work/fw.dfu" >/dev/null || { echo "FAIL: pack"; exit 1; }

echo "== list: each lens by the USB port it is on"
lens a "$node_a" --transfers 0
lens b "$node_b" --transfers 0 --version 0x0106
flash list --json; status=$?
kill "$pid_a" "$pid_b"; wait "$pid_a" "$pid_b" 2>/dev/null
[ "$status" = 0 ] || fail "list ended with $status, not 0"
id_a=$(expected_id a)
id_b=$(expected_id b)
grep -q "\"id\":\"$id_a\",.*\"firmware\":\"1.05\"" "$work/flash.log" || fail "lens a is not listed as $id_a"
grep -q "\"id\":\"$id_b\",.*\"firmware\":\"1.06\"" "$work/flash.log" || fail "lens b is not listed as $id_b"

echo "== without a choice: refused, nothing sent"
flash update "$work/fw.dfu"; status=$?
[ "$status" = 2 ] || fail "update with two lenses and no choice ended with $status, not 2"

echo "== update --all: both lenses at once"
lens a "$node_a"
lens b "$node_b"
flash update --all --progress=lines "$work/fw.dfu"; status=$?
[ "$status" = 0 ] || fail "update --all ended with $status, not 0"
finished a 0
finished b 0
same_payload a
same_payload b

echo "== lens b refuses the image: exit 7, lens a updated all the same"
lens a "$node_a"
lens b "$node_b" --fail
flash update --all --progress=json "$work/fw.dfu"; status=$?
[ "$status" = 7 ] || fail "update --all with a refusing lens ended with $status, not 7"
finished a 0
finished b 0
same_payload a
same_payload b
grep -q '"event":"summary","lens":"[^"]*","file":"[^"]*","verdict":"Updated FAIL."' "$work/flash.log" ||
  fail "no summary with the FAIL verdict"

echo "== lens a restarts before its verdict: exit 6, lens b updated all the same"
lens a "$node_a" --restart-before-verdict "gadget unplug --name a && gadget replug --name a >/dev/null"
lens b "$node_b"
flash update --all "$work/fw.dfu"; status=$?
[ "$status" = 6 ] || fail "update --all with a lens that restarts ended with $status, not 6"
finished a 0
finished b 0
same_payload a
same_payload b

echo "== update --lens: lens b alone, by its id"
rm -f "$work/a.bin"
lens b "$node_b"
flash update --lens "$id_b" "$work/fw.dfu"; status=$?
[ "$status" = 0 ] || fail "update --lens $id_b ended with $status, not 0"
finished b 0
same_payload b

[ "$failures" = 0 ] && echo "all good" && exit 0
echo "$failures failures"
exit 1
