#!/bin/sh
# Inside the kernel rig, with the host's root at /host: the Windows
# vantrel-flash.exe under Wine, which reaches the lenses through winebus's
# hidraw bus with the same SetupAPI, HID and overlapped calls it makes on
# Windows. Each lens is a USB HID gadget played by gadget-lens, which writes
# the payload it reassembled; the lens side is the judge of every transfer.
#   wine_flash.sh PREFIX     PREFIX: a Wine prefix made on the host by the rig's wine-prefix
set -u
prefix=${1:?wine_flash.sh PREFIX}
# The chroot's /tmp, where Wine runs the program: payloads and logs live
# there so that both sides of the exchange see the same files.
work=/host/tmp/work
. ./helpers.sh

# A hang fails by its own name; the ceiling is far above an update of these
# images, which the program ends by its own time limits.
ceiling=120

# Seconds since boot, to the hundredth.
uptime_now() { cut -d ' ' -f 1 /proc/uptime; }
since() { echo "$1 $(uptime_now)" | awk '{ printf "%.1f", $2 - $1 }'; }

# wflash ARG...: vantrel-flash.exe under Wine, its output (without the
# carriage returns of Windows text) shown and kept in $work/flash.log.
wflash() {
  echo "\$ vantrel-flash.exe $*"
  started=$(uptime_now)
  timeout "$ceiling" wine-guest exec vantrel-flash.exe "$@" >"$work/flash.raw" 2>&1; status=$?
  tr -d '\r' <"$work/flash.raw" >"$work/flash.log"
  sed 's/^/  /' "$work/flash.log"
  echo "  ($1 took $(since "$started") s)"
  hung "$status" "vantrel-flash.exe $1"
  return $status
}
# hung STATUS WHAT: a run that hit the ceiling fails by name, and Wine goes
# down with it, so that no program of it is left holding a lens.
hung() {
  [ "$1" = 143 ] || return 0
  fail "$2 did not end within $ceiling s"
  wine-guest down
  exit_by_checks
}

# The strings as Wine reports them: manufacturer "hidraw", product the
# kernel's HID name "<manufacturer> <product>", which with "DFU" as the USB
# manufacturer still names the model.
node_a=$(gadget plug --name a --manufacturer DFU) || { echo "FAIL: gadget a"; exit 1; }
node_b=$(gadget plug --name b --manufacturer DFU) || { echo "FAIL: gadget b"; exit 1; }
node_c=$(gadget plug --name c) || { echo "FAIL: gadget c"; exit 1; }
echo "lens a on $node_a, lens b on $node_b, lens c (the USB strings as they come) on $node_c"

echo "== Wine up"
started=$(uptime_now)
wine-guest up "$prefix" || { echo "FAIL: wine-guest up"; exit 1; }
echo "  (Wine up in $(since "$started") s)"
mkdir -p "$work"
cp ./vantrel-flash.exe /host/tmp/

# 16 blocks, the last one partly filled (a whole number of words, as files must be).
head -c 16364 /dev/urandom >"$work/payload.bin"
timeout "$ceiling" wine-guest exec vantrel-flash.exe pack --format 0.3 --model QD431C --version 10.05 \
  --payload work/payload.bin --out work/fw.dfu >/dev/null 2>&1; status=$?
hung "$status" "vantrel-flash.exe pack"
[ "$status" = 0 ] && [ -s "$work/fw.dfu" ] || { echo "FAIL: pack ended with $status"; exit 1; }
fw=work/fw.dfu

echo "== list: three lenses, each with its strings and firmware version"
lens a "$node_a" --transfers 0
lens b "$node_b" --transfers 0 --version 0x0106
lens c "$node_c" --transfers 0 --version 0x0107
wflash list; status=$?
[ "$status" = 0 ] || fail "list ended with $status, not 0"
grep -q "^3 lenses found" "$work/flash.log" || fail "list did not find three lenses"
grep -qx '  product: *DFU QD431C DFU' "$work/flash.log" || fail "list did not show the product string"
grep -qx '  manufacturer: *hidraw' "$work/flash.log" || fail "list did not show the manufacturer string"
for version in 1.05 1.06 1.07; do
  grep -qx "  firmware: *$version" "$work/flash.log" || fail "list did not show a lens with firmware $version"
done
# Strings that are not the maker's (Wine's "hidraw", the HID name for a
# product): each lens is still listed, with the plain device line the
# program gives a lens it does not know by name.
[ "$(grep -c '^  device line: *"connect"$' "$work/flash.log")" = 3 ] || fail "list did not give each lens its device line"
grep -qx '  product: *KORVANE QD431C DFU' "$work/flash.log" || fail "list did not show lens c's product string"
wflash list --json; status=$?
[ "$status" = 0 ] || fail "list --json ended with $status, not 0"
[ "$(grep -c '"id":"[^"][^"]*"' "$work/flash.log")" = 3 ] || fail "list --json did not give three ids"
kill "$pid_a" "$pid_b" "$pid_c"; wait "$pid_a" "$pid_b" "$pid_c" 2>/dev/null
gadget remove --name c || fail "gadget c did not go"

echo "== update --all: two lenses at once, each checked byte for byte by the lens"
# Lenses that stay on the bus after their verdict: nothing to wait for (--no-confirm).
lens a "$node_a"
lens b "$node_b"
wflash update --no-confirm --all --progress=lines "$fw"; status=$?
[ "$status" = 0 ] || fail "update --all ended with $status, not 0"
finished a 0
finished b 0
same_payload a
same_payload b
gadget unplug --name b || fail "gadget b did not unplug"

echo "== update: one lens, the whole image"
lens a "$node_a"
wflash update --no-confirm --progress=lines "$fw"; status=$?
[ "$status" = 0 ] || fail "update ended with $status, not 0"
ends_with "Updated successfully."
finished a 0
same_payload a

echo "== the lens refuses the image: \"Updated FAIL.\", exit 7"
lens a "$node_a" --fail
wflash update "$fw"; status=$?
[ "$status" = 7 ] || fail "update to a refusing lens ended with $status, not 7"
ends_with "Updated FAIL."
finished a 0

echo "== one block left unanswered: \"Time out.\", exit 6; the next update sends the image from its first packet"
lens a "$node_a" --drop-block 3
wflash update "$fw"; status=$?
[ "$status" = 6 ] || fail "update with a block left unanswered ended with $status, not 6"
ends_with "Time out."
claims_no_update
grep -q "block 3 left unanswered" "$work/a.log" || fail "lens a did not leave block 3 unanswered"
wflash update --no-confirm "$fw"; status=$?
[ "$status" = 0 ] || fail "the update after the time-out ended with $status, not 0"
ends_with "Updated successfully."
finished a 0
same_payload a

echo "== a lens plugged while update --wait waits for one"
gadget unplug --name a || fail "gadget a did not unplug"
echo "\$ vantrel-flash.exe update --wait=60 $fw &"
started=$(uptime_now)
timeout "$ceiling" wine-guest exec vantrel-flash.exe update --no-confirm --wait=60 --progress=lines "$fw" >"$work/wait.raw" 2>&1 &
pid_update=$!
while ! grep -q "^Waiting up to" "$work/wait.raw" 2>/dev/null && kill -0 "$pid_update" 2>/dev/null; do sleep 0.1; done
grep -q "^Waiting up to" "$work/wait.raw" || fail "update --wait did not say it waits"
node_a=$(gadget replug --name a) || fail "gadget a did not come back"
lens a "$node_a"
wait "$pid_update"; status=$?
tr -d '\r' <"$work/wait.raw" >"$work/flash.log"
sed 's/^/  /' "$work/flash.log"
echo "  (update --wait took $(since "$started") s)"
hung "$status" "vantrel-flash.exe update --wait"
[ "$status" = 0 ] || fail "update --wait with a lens plugged meanwhile ended with $status, not 0"
ends_with "Updated successfully."
finished a 0
same_payload a

echo "== the lens pulled while the image is sent: no hang, no claim, exit 6"
lens a "$node_a" --after-block 5 "gadget unplug --name a"
wflash update "$fw"; status=$?
[ "$status" = 6 ] || fail "update with the lens pulled ended with $status, not 6"
# Whether the removal is heard before the block's time limit runs out is
# Wine's pace under emulation: either way the update must end, and claim nothing.
grep -q 'disconnect' "$work/flash.log" && echo "  (the removal was heard)"
claims_no_update
finished a 4
[ ! -e "$work/a.bin" ] || fail "lens a finished a transfer it was pulled from"

wine-guest down
exit_by_checks
