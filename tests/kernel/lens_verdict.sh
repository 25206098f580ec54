#!/bin/sh
# Inside the kernel rig: one lens as a USB HID gadget, played by gadget-lens.
# What vantrel-flash says of the update is the lens's answer to the finishing
# report, whatever else comes in meanwhile: a report just before the verdict
# that looks like an identity answer, or the identity answer to a `list` run
# while the update waits for its verdict (hidraw hands every input report to
# every process that has the node open, so the updating one sees it too).
set -u
work=/tmp/lens-verdict
mkdir -p "$work"
. ./helpers.sh

node=$(gadget plug --name a) || { echo "FAIL: gadget a"; exit 1; }
echo "lens a on $node"
# Eight blocks: the cases are about the verdict, not the transfer.
pack_firmware 8192

# stray BYTE1 STATUS VERDICT_TEXT [LENS OPTION...]: the lens sends a sealed
# report with the identity answer's command and BYTE1 in byte 1 just before
# its verdict; the update must end with the verdict's text and exit status.
stray() {
  byte1=$1 want_status=$2 want_text=$3; shift 3
  echo "== an identity-like report (byte 1 = $byte1) just before the verdict: \"$want_text\", exit $want_status"
  lens a "$node" --stray-before-verdict "$byte1" "$@"
  flash update "$work/fw.dfu"; status=$?
  [ "$status" = "$want_status" ] || fail "update with the stray $byte1 ended with $status, not $want_status"
  ends_with "$want_text"
  finished a 0
  grep -q "stray report 0x05 " "$work/a.log" || fail "lens a sent no stray report"
  same_payload a
}
stray 1 7 "Updated FAIL." --fail
stray 0x31 0 "Updated successfully. 1.05 -> 10.05" --restart-after-verdict

echo "== list while the update waits for the verdict: list finds the lens, the update gets the lens's verdict"
held=$work/verdict-held
rm -f "$held"
lens a "$node" --hold-verdict "$held" --restart-after-verdict
echo "\$ vantrel-flash update $work/fw.dfu &"
timeout 120 ./vantrel-flash update "$work/fw.dfu" >"$work/update.log" 2>&1 &
pid_update=$!
# The lens creates the file once it has the finishing report: from then on
# the update waits for the verdict, which the lens holds until the file goes.
while [ ! -e "$held" ] && kill -0 "$pid_update" 2>/dev/null; do sleep 0.05; done
[ -e "$held" ] || fail "the lens did not get the finishing report"
flash list --json; status=$?
[ "$status" = 0 ] || fail "list during the verdict wait ended with $status, not 0"
grep -q '"firmware":"1.05"' "$work/flash.log" || fail "list during the verdict wait did not identify the lens"
rm -f "$held"
wait "$pid_update"; status=$?
sed 's/^/  /' "$work/update.log"
[ "$status" = 0 ] || fail "update with a list during its verdict wait ended with $status, not 0"
# The answer to `list` came before the verdict: the versions are the restarted lens's.
ends_with "Updated successfully. 1.05 -> 10.05" "$work/update.log"
finished a 0
same_payload a

exit_by_checks
