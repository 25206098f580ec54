# Sourced by the scripts that run inside the kernel rig: lens programs in the
# background, vantrel-flash in the foreground, and the checks on both. The
# script sets $work, a folder for the logs and payloads.
failures=0
# pack_firmware BYTES: a random payload of BYTES in $work/payload.bin, packed
# for the lens's model as version 10.05 in $work/fw.dfu.
pack_firmware() {
  head -c "$1" /dev/urandom >"$work/payload.bin"
  ./vantrel-flash pack --format 0.3 --model QD431C --version 10.05 --payload "$work/payload.bin" \
    --out "$work/fw.dfu" >/dev/null || { echo "FAIL: pack"; exit 1; }
}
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
# flash ARG...: vantrel-flash, its output shown and kept in $work/flash.log. It
# must end by its own time limits; the ceiling only turns a hang into a failure.
flash() {
  echo "\$ vantrel-flash $*"
  timeout 120 ./vantrel-flash "$@" >"$work/flash.log" 2>&1; status=$?
  sed 's/^/  /' "$work/flash.log"
  [ "$status" = 143 ] && fail "vantrel-flash $1 did not end within 120 s"
  return $status
}
# ends_with TEXT [LOG]: the last line vantrel-flash printed (to $work/flash.log unless LOG).
ends_with() {
  [ "$(tail -n 1 "${2:-$work/flash.log}")" = "$1" ] || fail "vantrel-flash did not end with \"$1\""
}
# claims_no_update: neither the verdict of success nor the end of sending.
claims_no_update() {
  ! grep -q -e "Updated successfully\." -e "RESET DEVICE" "$work/flash.log" ||
    fail "vantrel-flash claimed the image was sent"
}
# The script's exit status: 0 only when every check held.
exit_by_checks() {
  [ "$failures" = 0 ] && echo "all good" && exit 0
  echo "$failures failures"
  exit 1
}
