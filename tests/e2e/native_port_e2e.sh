#!/usr/bin/env bash
# Slots bound to ports, end to end with the native tool against the bench
# daemon, its devices plugged into ports:
#   1. two devices of the configured model on two ports (the one of slot 1-3
#      behind a hub on it): --port 1-2 burns the one on 1-2 (followed across
#      its boot switch by the port) to PASS and writes UpdateResult-1-2.txt;
#      the one on 1-3.1 is never reached;
#   2. --list --port shows each device's port and marks the other port's;
#   3. two devices on port 1-3 (1-3.1, 1-3.2 behind its hub): refused there
#      ("2 found"), while --port 1-2, with one device, still burns.
# Exit 77 (skipped) when the bench cannot plug a device into a port.
#
# usage: native_port_e2e.sh --tool VARNOK_BURN --bench VARNOK_BENCH --fwgen VARNOK_FWGEN --work DIR
set -euo pipefail

. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
native_setup "$@"

"$fwgen" -o "$work/old.bin" --vid 1234 --pid 5678 --version 0102 >/dev/null
"$fwgen" -o "$work/tool/new.bin" --vid 1234 --pid 5678 --version 0200 --bank2 40000,30000,2 >/dev/null
printf '[QXUPDATE_MAIN]\r\nVendorId=1234\r\nDeviceId=5678\r\nBurnfileName=new.bin\r\nHiddenDlg=1\r\nFWBurn=1\r\n' \
  >"$work/tool/varnok-burn.ini"

start_daemon

# A device of the configured model with the old firmware, plugged into PORT.
plug_on() {  # PORT
  local id
  id="$("$bench" add --firmware "$work/old.bin")"
  if ! "$bench" plug "$id" --port "$1" >"$work/plug.log" 2>&1; then
    echo "the bench cannot plug a device into a port: $(cat "$work/plug.log")" >&2
    exit 77
  fi
  echo "$id"
}
# Plugged again where it was: it boots what its flash holds.
replug_on() {  # ID PORT
  "$bench" unplug "$1" >/dev/null
  "$bench" plug "$1" --port "$2" >/dev/null
}
run_bound() {  # LOG ARGS... (the result files are the port's own, not removed)
  local log="$1"; shift
  set +e
  (cd "$work/tool" && timeout 300 ./varnok-burn "$@" </dev/null >"$work/$log" 2>&1)
  rc=$?
  set -e
}
port_result() { tr -d '\r' <"$work/tool/UpdateResult-$1.txt" | grep "^\*$2=" | cut -d= -f2-; }
device_is() {  # scenario, id, rev, [untouched]
  local st
  st="$("$bench" status "$2")"
  printf '%s' "$st" | grep -q "normal mode, VID 1234 PID 5678 REV $3" || { fail "$1: device $2: $st"; return; }
  if [ "${4:-}" = untouched ] && ! printf '%s' "$st" | grep -q "transfers: 0,"; then
    fail "$1: device $2 was reached: $st"
    return
  fi
  note "$1: device $2 REV $3${4:+, $4}"
}

note "1. two devices on two ports, a tool bound to one"
a="$(plug_on 1-2)"
b="$(plug_on 1-3.1)"
run_bound one.log --port 1-2
[ "$rc" -eq 0 ] && note "--port 1-2: exit 0" || fail "--port 1-2: exit $rc: $(cat "$work/one.log")"
[ "$(port_result 1-2 RESULT)" = PASS ] && note "UpdateResult-1-2.txt: PASS" || fail "no PASS in UpdateResult-1-2.txt"
[ -e "$work/tool/UpdateResult.txt" ] && fail "the unbound tool's result file was written" || true
device_is "other port" "$b" 0102 untouched
replug_on "$a" 1-2
device_is "own port, plugged again" "$a" 0200

note "2. --list with a port"
run_bound list.log --list --port 1-3
[ "$rc" -eq 0 ] || fail "--list --port 1-3: exit $rc"
grep -q '^port: 1-3' "$work/list.log" && note "--list names the bound port" || fail "--list: $(cat "$work/list.log")"
grep -q '^\* VID 1234  PID 5678  REV 0102 .*port 1-3.1$' "$work/list.log" && grep -q "another slot's (ignored).*port 1-2$" "$work/list.log" &&
  note "--list: each device's port, the other port's marked" || fail "--list rows: $(cat "$work/list.log")"

note "3. two devices on one port"
c="$(plug_on 1-3.2)"
run_bound two.log --port 1-3
[ "$rc" -eq 1 ] && note "--port 1-3: exit 1" || fail "--port 1-3 with two devices: exit $rc"
[ "$(port_result 1-3 NOTE)" = "More than one device to burn is plugged in (2 found). Leave only one plugged in and try again." ] &&
  note "refused on 1-3: 2 found" || fail "--port 1-3: *NOTE=$(port_result 1-3 NOTE)"
# As without a port: the one connected was read, neither was switched or written.
device_is "refused port" "$b" 0102
device_is "refused port" "$c" 0102
"$bench" remove "$a" >/dev/null
a2="$(plug_on 1-2)"
run_bound again.log --port 1-2
[ "$rc" -eq 0 ] && note "--port 1-2 beside the refused port: exit 0" || fail "--port 1-2 again: exit $rc: $(cat "$work/again.log")"
replug_on "$a2" 1-2
device_is "own port, plugged again" "$a2" 0200

note "4. a tool without a port beside a slot"
# While the slot burns its device, the tool without a port, which would see
# the slot's devices, ends at once without touching any.
d="$(plug_on 1-4)"
(cd "$work/tool" && exec timeout 300 ./varnok-burn --port 1-4 </dev/null >"$work/slot.log" 2>&1) &
slot=$!
for _ in $(seq 300); do "$bench" status "$d" | grep -q "transfers: 0," || break; sleep 0.1; done
run_bound unbound.log
[ "$rc" -eq 3 ] && grep -q "another instance is running: the slots of a station" "$work/unbound.log" &&
  note "without --port beside a slot: exit 3" || fail "without --port beside a slot: exit $rc: $(cat "$work/unbound.log")"
set +e; wait "$slot"; rc=$?; set -e
[ "$rc" -eq 0 ] && [ "$(port_result 1-4 RESULT)" = PASS ] && note "the slot beside it: PASS" ||
  fail "the slot on 1-4: exit $rc: $(cat "$work/slot.log")"
device_is "beside a slot" "$b" 0102 untouched
device_is "beside a slot" "$c" 0102

finish
