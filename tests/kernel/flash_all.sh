#!/bin/sh
# Inside the kernel rig: lenses as USB HID gadgets, each played by gadget-lens
# on its /dev/hidgN, updated at once by `vantrel-flash update --all` through
# the kernel's USB, HID and hidraw drivers. Every lens side writes the payload
# it reassembled; each must be the packed payload byte for byte. A lens that
# restarts after its verdict must be found again on its port and its version
# shown before and after; one back with another version than the file's ends
# with exit 8, one that does not come back is not confirmed and no failure.
# Then one lens alone: a block left unanswered, and the lens unplugged while
# the image is sent, must end the update without a claim of success.
set -u
work=/tmp/flash-all
mkdir -p "$work"
. ./helpers.sh

# The id a lens should have: the USB bus of the emulated controller its
# gadget is bound to, port 1 of that bus's root hub, as the kernel's tree says.
expected_id() {
  udc=$(cat "/sys/kernel/config/usb_gadget/$1/UDC")
  for bus in /sys/devices/platform/dummy_hcd."${udc#dummy_udc.}"/usb*; do echo "$(basename "$bus")-1"; done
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

echo "== update --all: both lenses at once, each restarting after its verdict and back with the new version"
lens a "$node_a" --restart-after-verdict
lens b "$node_b" --restart-after-verdict
flash update --all --progress=lines "$work/fw.dfu"; status=$?
[ "$status" = 0 ] || fail "update --all ended with $status, not 0"
finished a 0
finished b 0
same_payload a
same_payload b
for id in "$id_a" "$id_b"; do
  grep -qx "$id: Updated successfully. 1.05 -> 10.05" "$work/flash.log" || fail "lens $id was not seen back with 10.05"
done

echo "== lens b refuses the image: exit 7, lens a updated all the same"
lens a "$node_a" --restart-after-verdict
lens b "$node_b" --fail
flash update --all --progress=json "$work/fw.dfu"; status=$?
[ "$status" = 7 ] || fail "update --all with a refusing lens ended with $status, not 7"
finished a 0
finished b 0
same_payload a
same_payload b
grep -q '"event":"summary","lens":"[^"]*","file":"[^"]*","verdict":"Updated FAIL."' "$work/flash.log" ||
  fail "no summary with the FAIL verdict"

echo "== lens a restarts before its verdict: exit 6; lens b updated all the same, not back: not confirmed"
lens a "$node_a" --restart-before-verdict "gadget unplug --name a && gadget replug --name a >/dev/null"
lens b "$node_b"
flash update --all --confirm=2 --progress=json "$work/fw.dfu"; status=$?
[ "$status" = 6 ] || fail "update --all with a lens that restarts ended with $status, not 6"
finished a 0
finished b 0
same_payload a
same_payload b
grep -q "\"event\":\"confirm\",\"lens\":\"$id_b\",\"before\":\"1.05\",\"expected\":\"10.05\",\"back\":false," \
  "$work/flash.log" || fail "no confirm event saying lens b did not come back"
grep -q "\"event\":\"summary\",\"lens\":\"$id_b\",[^}]*\"verdict\":\"Updated successfully. Not confirmed: [^}]*\"exit\":0," \
  "$work/flash.log" || fail "lens b's summary does not say it was not confirmed, with exit 0"

echo "== update --lens: lens b alone, by its id; it says success but comes back with its old version: exit 8"
rm -f "$work/a.bin"
lens b "$node_b" --restart-after-verdict --version-after 1.05
flash update --lens "$id_b" "$work/fw.dfu"; status=$?
[ "$status" = 8 ] || fail "update --lens $id_b of a lens back with its old version ended with $status, not 8"
finished b 0
same_payload b
grep -qx "$id_b: Updated successfully. 1.05 -> 1.05, not 10.05" "$work/flash.log" ||
  fail "the version lens b came back with was not said plainly"

echo "== one lens, one block left unanswered: \"Time out.\", exit 6; the update again sends the whole image"
# Lens b off the bus, so that the update needs no choice.
gadget unplug --name b || fail "gadget b did not unplug"
lens a "$node_a" --drop-block 3 --restart-after-verdict
flash update "$work/fw.dfu"; status=$?
[ "$status" = 6 ] || fail "update with a block left unanswered ended with $status, not 6"
ends_with "Time out."
claims_no_update
grep -q "block 3 left unanswered" "$work/a.log" || fail "lens a did not leave block 3 unanswered"
flash update "$work/fw.dfu"; status=$?
[ "$status" = 0 ] || fail "the update after the time-out ended with $status, not 0"
ends_with "Updated successfully. 1.05 -> 10.05"
finished a 0
same_payload a

echo "== lens a unplugged while the image is sent: \"Time out.\", exit 6"
lens a "$node_a" --after-block 20 "gadget unplug --name a"
flash update "$work/fw.dfu"; status=$?
[ "$status" = 6 ] || fail "update with a lens unplugged while sending ended with $status, not 6"
grep -qx 'Device: "disconnect"' "$work/flash.log" || fail "the update did not show the lens gone"
ends_with "Time out."
claims_no_update
finished a 4
[ ! -e "$work/a.bin" ] || fail "lens a finished a transfer it was unplugged from"

echo "== lens a unplugged and plugged in again while the image is sent: its outcome is the lens's"
# The update picks up again on the lens that comes back, with the report it
# would have sent next; the reports the unplug swallowed leave a gap that the
# lens finds. However it ends, what vantrel-flash claims is what the lens said.
node_a=$(gadget replug --name a) || fail "gadget a did not come back"
lens a "$node_a" --after-block 20 "gadget unplug --name a && gadget replug --name a >/dev/null"
flash update --no-confirm "$work/fw.dfu"; status=$?
grep -qx 'Device: "disconnect"' "$work/flash.log" || fail "the update did not show the lens gone"
case $status in
  0) ends_with "Updated successfully."
     finished a 0
     same_payload a ;;
  6) ends_with "Time out."
     ! grep -q "Updated successfully\." "$work/flash.log" || fail "vantrel-flash claimed success"
     kill "$pid_a"
     finished a 143 2>/dev/null ;;
  7) ends_with "Updated FAIL."
     finished a 1 ;;
  *) fail "update with a lens unplugged and back ended with $status, not 0, 6 or 7"
     kill "$pid_a"
     finished a 143 2>/dev/null ;;
esac

exit_by_checks
