#!/usr/bin/env bash
# Drives the bench daemon through its command line, as a script or an
# operator would: a normal-mode device is sent into ROM-code mode, shows up
# under the WinUSB class, gets its driver package and moves to the generic
# USB device class. With --wine, every check runs through the Windows build
# of the command line under wine64 against the native daemon, and its view is
# compared with the native one.
#
# With --probe, the device API table of a client process (the bench backend
# over VARNOK_BENCH, as the tool uses it) must list the same interfaces.
#
# usage: bench_daemon_cli.sh --bench NATIVE_VARNOK_BENCH --work DIR [--probe DEVAPI_PROBE]
#                            [--client WIN_VARNOK_BENCH_EXE --wine WINE_RUNNER]
set -euo pipefail

. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
parse_args "bench client wine work probe" "$@"
need_programs "$bench"
mkdir -p "$work"
rm -f "$work"/addr "$work"/*.bin "$work"/state

native() { "$bench" "$@"; }
# The command line under test: the native one, or the Windows one under wine.
cli() {
  if [ -n "$wine" ]; then "$wine" "$client" "$@" | tr -d '\r'; else "$bench" "$@"; fi
}

# The daemon started (lib.sh), and what it shows of its address.
start_checked_daemon() {  # extra serve options
  start_daemon "$@"
  # The file holds TOKEN@ADDRESS for its owner only; the log shows the address alone.
  local token="${VARNOK_BENCH%%@*}" address="${VARNOK_BENCH#*@}"
  [ "$token" != "$VARNOK_BENCH" ] || fail "the address file holds no token"
  [ "$(stat -c %a "$work/addr")" = 600 ] || fail "the address file is readable by others"
  grep -q "^listening $address\$" "$work/serve.log" || fail "serve did not print its address"
  ! grep -q "$token" "$work/serve.log" || fail "serve printed its token"
}

# Polls a device's JSON status until it contains all the given fragments.
# The bound only keeps a broken daemon from hanging the test.
wait_status() {
  local id="$1"; shift
  local s=""
  for _ in $(seq 1 300); do
    s="$(cli status "$id" --json)" || true
    local all=1
    for frag in "$@"; do case "$s" in *"$frag"*) ;; *) all=0 ;; esac; done
    [ $all = 1 ] && return 0
    sleep 0.05
  done
  fail "device $id never reached: $* (last status: $s)"
  return 1
}

expect_exit() {  # code, then the command line
  local want="$1"; shift
  local got=0
  cli "$@" >/dev/null 2>"$work/err" || got=$?
  [ "$got" = "$want" ] || fail "'$*' exited $got, expected $want"
  [ "$want" = 0 ] || [ -s "$work/err" ] || fail "'$*' failed without a message"
}

lower() { tr 'A-Z' 'a-z'; }

# The device API table's view of a class must be the daemon's.
same_through_devapi() {  # class GUID
  [ -n "$probe" ] || return 0
  local want got
  want="$(cli devices --class "$1" | cut -d' ' -f2- | sort)"
  if [ -n "$wine" ]; then got="$("$wine" "$probe" "$1" | tr -d '\r' | sort)"; else got="$("$probe" "$1" | sort)"; fi
  [ -n "$want" ] || fail "no interfaces of $1 to compare"
  [ "$want" = "$got" ] || fail "device API table lists '$got' under $1, the daemon '$want'"
}

# ---- the road from normal mode to the generic class ----
start_checked_daemon
native make-firmware "$work/fw.bin" --vid 1234 --pid 5678 --rev 0102 >/dev/null
id="$(cli add --firmware "$work/fw.bin")"
[ "$id" = 1 ] || fail "add printed '$id'"
cli plug "$id"
wait_status "$id" '"present":true' '"mode":"normal"' '"vid":"1234"' '"pid":"5678"' '"revision":"0102"'
cli devices --class usb | lower | grep -q 'vid_1234&pid_5678' || fail "normal-mode device not under the generic class"

cli register "$id" write 0x1C5 7
wait_status "$id" '"present":true' '"mode":"romcode"' '"vid":"7A3E"' '"pid":"0069"'
cli devices --class '{8FE6D4D7-49DD-41E7-9486-49AFC6BFE470}' | lower | grep -q 'vid_7a3e&pid_0069&mi_01' \
  || fail "ROM-code device not under the WinUSB class"
if cli devices --class '{A5DCBF10-6530-11D2-901F-00C04FB951ED}' | lower | grep -q 'vid_7a3e&pid_0069'; then
  fail "ROM-code device under the generic class before its driver package"
fi
same_through_devapi '{8FE6D4D7-49DD-41E7-9486-49AFC6BFE470}'

# A package for one port reaches only the device there: a second ROM-code
# device on 1-3 takes it, the first one (on 1-1) and an empty port do not.
id2="$(cli add --firmware "$work/fw.bin")"
cli plug "$id2" --mode romcode --port 1-3
wait_status "$id2" '"present":true' '"mode":"romcode"'
applied="$(cli apply-driver 'USB\VID_7a3e&PID_0069&MI_01' 'C:\Driver\some.inf' --port 1-2)"
[ "$applied" = "applied to 0 device nodes" ] || fail "apply-driver on an empty port said '$applied'"
applied="$(cli apply-driver 'USB\VID_7a3e&PID_0069&MI_01' 'C:\Driver\some.inf' --port 1-3)"
[ "$applied" = "applied to 1 device node" ] || fail "apply-driver on 1-3 said '$applied'"
[ "$(cli devices --class winusb | lower | grep -c 'vid_7a3e&pid_0069')" = 1 ] \
  || fail "the package on 1-3 moved the device on another port"
expect_exit 2 apply-driver 'USB\VID_7a3e&PID_0069&MI_01' 'C:\Driver\some.inf' --port 1-
expect_exit 2 apply-driver 'USB\VID_7a3e&PID_0069&MI_01' 'C:\Driver\some.inf' --hub 1-3
cli unplug "$id2"
cli remove "$id2"

applied="$(cli apply-driver 'USB\VID_7a3e&PID_0069&MI_01' 'C:\Driver\some.inf')"
[ "$applied" = "applied to 1 device node" ] || fail "apply-driver said '$applied'"
cli devices --class '{A5DCBF10-6530-11D2-901F-00C04FB951ED}' | lower | grep -q 'vid_7a3e&pid_0069&mi_01' \
  || fail "ROM-code device not under the generic class after its driver package"
if cli devices --class winusb | lower | grep -q 'vid_7a3e'; then
  fail "ROM-code device still under the WinUSB class"
fi
same_through_devapi '{A5DCBF10-6530-11D2-901F-00C04FB951ED}'

# What the client sees is what the native command line sees.
if [ -n "$wine" ]; then
  for args in "status --json" "devices --class usb --json" "nodes --json"; do
    # shellcheck disable=SC2086
    [ "$(native $args)" = "$(cli $args)" ] || fail "native and Windows views differ for '$args'"
  done
fi

# ---- flash load and dump ----
cli flash-dump "$id" 0 4096 "$work/dump.bin"
head -c 4096 "$work/fw.bin" | cmp -s - "$work/dump.bin" || fail "flash dump differs from the loaded image"
printf 'XYZ' >"$work/three.bin"
cli flash-load "$id" 0x7FFFD "$work/three.bin"
cli flash-dump "$id" 0x7FFFD 3 "$work/back.bin"
cmp -s "$work/three.bin" "$work/back.bin" || fail "flash-load at the end of the flash did not land"

# ---- bad input and missing devices ----
expect_exit 1 plug 99
expect_exit 1 status 99
expect_exit 2 frobnicate
expect_exit 2 register "$id" write 0x1C5 256
expect_exit 2 flash-load "$id" 0x7FFFE "$work/three.bin"
expect_exit 2 flash-load "$id" 0 "$work/does-not-exist.bin"
expect_exit 2 fault "$id" --fail-prob 2
expect_exit 2 busy maybe
expect_exit 0 busy on
expect_exit 0 fault "$id" --unplug-at-transfer 1
expect_exit 1 register "$id" write 0x1C5 7   # the fault takes the device off the bus
expect_exit 0 fault "$id" clear
# The daemon is named by its address file or VARNOK_BENCH, never by a token
# on the command line, where every local user can read it.
printf '%s\n' "${VARNOK_BENCH%%@*}@127.0.0.1:1" >"$work/dead.addr"
expect_exit 3 --addr-file "$work/dead.addr" status
printf '%s\n' "${VARNOK_BENCH#*@}" >"$work/notoken.addr"
expect_exit 3 --addr-file "$work/notoken.addr" status   # the daemon admits only its owner's token
printf '10.1.2.3:4000\n' >"$work/far.addr"
expect_exit 2 --addr-file "$work/far.addr" status
expect_exit 2 --addr-file "$work/missing.addr" status
(unset VARNOK_BENCH; cli --addr-file "$work/addr" status "$id" >/dev/null) || fail "--addr-file did not reach the daemon"
for args in "--bench $VARNOK_BENCH status" "status $VARNOK_BENCH" "--bench ${VARNOK_BENCH#*@} status"; do
  got=0
  # shellcheck disable=SC2086
  cli $args >/dev/null 2>"$work/err" || got=$?
  if [ "$got" = 2 ] && grep -q -- "--addr-file FILE" "$work/err" && grep -q VARNOK_BENCH "$work/err" &&
     ! grep -q "${VARNOK_BENCH%%@*}" "$work/err"; then :; else
    fail "'${args//${VARNOK_BENCH%%@*}/TOKEN}' exited $got: $(sed "s/${VARNOK_BENCH%%@*}/TOKEN/g" "$work/err")"
  fi
done

# ---- shutdown ends the daemon cleanly ----
cli shutdown
rc=0
wait "$daemon_pid" || rc=$?
[ "$rc" = 0 ] || fail "daemon exited $rc after shutdown"
grep -q '^stopped' "$work/serve.log" || fail "daemon did not report its end"
daemon_pid=""
expect_exit 3 status

# ---- state file and SIGTERM (native only: signals do not cross into wine) ----
if [ -z "$wine" ]; then
  start_checked_daemon --state-file "$work/state"
  sid="$(native add --firmware "$work/fw.bin" --plug)"
  wait_status "$sid" '"mode":"normal"'
  kill -TERM "$daemon_pid"
  rc=0
  wait "$daemon_pid" || rc=$?
  [ "$rc" = 0 ] || fail "daemon exited $rc on SIGTERM"
  [ -s "$work/state" ] || fail "no state file written"
  start_checked_daemon --state-file "$work/state"
  wait_status "$sid" '"present":true' '"mode":"normal"' '"vid":"1234"'
  native shutdown
  wait "$daemon_pid" || fail "restarted daemon did not end cleanly"
  daemon_pid=""
fi

finish
