#!/bin/sh
# Inside the kernel rig: one lens as a USB HID gadget, played by gadget-lens.
# What kills a program run from a terminal must not stop an update under way:
# the reader of its output going away (a pipe closed early) and a hang-up (a
# dropped SSH session). The update goes on to the lens's verdict and its
# restart with the new version, and the exit status still tells the outcome.
set -u
work=/tmp/signals
mkdir -p "$work"
. ./helpers.sh

node=$(gadget plug --name a) || { echo "FAIL: gadget a"; exit 1; }
echo "lens a on $node"
# 256 blocks: seconds of sending, time enough to act in the middle of it.
pack_firmware 262144

# watch PID: turns a hang into a failure after 120 s.
watch() {
  ( sleep 120; kill -KILL "$1" 2>/dev/null ) &
  pid_watch=$!
}
unwatch() { kill "$pid_watch" 2>/dev/null; wait "$pid_watch" 2>/dev/null; }

echo "== the output's reader goes after three lines: the update goes on, exit 0"
lens a "$node" --restart-after-verdict
rm -f "$work/status"
{ ./vantrel-flash update --progress=lines "$work/fw.dfu" 2>"$work/err.log"; echo $? >"$work/status"; } |
  head -n 3 >"$work/head.log" &
pid_pipe=$!
watch "$pid_pipe"
wait "$pid_pipe"
unwatch
sed 's/^/  read: /' "$work/head.log"
sed 's/^/  stderr: /' "$work/err.log"
[ "$(cat "$work/status" 2>/dev/null)" = 0 ] || fail "update into a closed pipe ended with $(cat "$work/status" 2>/dev/null), not 0"
[ "$(wc -l <"$work/head.log")" = 3 ] || fail "the reader did not get its three lines"
finished a 0
same_payload a

echo "== a hang-up while the image is sent: the update goes on, exit 0"
lens a "$node" --restart-after-verdict
./vantrel-flash update --progress=lines "$work/fw.dfu" >"$work/flash.log" 2>&1 &
pid_update=$!
watch "$pid_update"
# Once the first percentage is out, the image is on its way.
while ! grep -q 'Updating\.\.\.\.[1-9]' "$work/flash.log" && kill -0 "$pid_update" 2>/dev/null; do sleep 0.05; done
grep -q 'Updated successfully\.' "$work/flash.log" && fail "the update ended before the hang-up could come"
kill -HUP "$pid_update"
wait "$pid_update"; status=$?
unwatch
sed 's/^/  /' "$work/flash.log"
[ "$status" = 0 ] || fail "update after a hang-up ended with $status, not 0"
ends_with "Updated successfully. 1.05 -> 10.05"
finished a 0
same_payload a

exit_by_checks
