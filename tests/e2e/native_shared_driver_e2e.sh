#!/usr/bin/env bash
# Two copies of the native tool (two slots: their own folders, INI files and
# temporary folders) on one bench daemon share the vendor command driver:
# the first installs its service, the second joins it, the first to end
# leaves it for the other, and the last to end removes it.
#
# usage: native_shared_driver_e2e.sh --tool VARNOK_BURN --bench VARNOK_BENCH --fwgen VARNOK_FWGEN --work DIR
set -euo pipefail

. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
parse_args "tool bench fwgen work" "$@"
need_programs "$tool" "$bench" "$fwgen"

rm -rf "$work"
mkdir -p "$work"
pids=()
# The slots' inputs closed and their processes ended before the daemon stops.
stop_slots() {
  exec 3>&- 4>&- 2>/dev/null || true
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
}
on_exit stop_slots
trap '' PIPE

start_daemon
service() { "$bench" --addr-file "$work/addr" service QX_VENDER_CMD; }
service_is() { service | grep -q "^QX_VENDER_CMD: $1"; }

slot() {  # NAME FD: starts a visible copy in its own folder that stays until "q" on its input
  local name="$1" dir="$work/$1"
  tool_folder "$dir/tool"
  mkdir -p "$dir/tmp"
  "$fwgen" -o "$dir/tool/new.bin" --vid 1234 --pid 5678 --version 0200 >/dev/null
  printf '[QXUPDATE_MAIN]\r\nVendorId=1234\r\nDeviceId=5678\r\nBurnfileName=new.bin\r\n' >"$dir/tool/varnok-burn.ini"
  mkfifo "$dir/keys"
  (cd "$dir/tool" && VARNOK_BENCH="$(cat "$work/addr")" TMPDIR="$dir/tmp" exec timeout 120 ./varnok-burn \
    <"$dir/keys" >"$dir/out" 2>"$dir/err") &
  pids+=($!)
  eval "exec $2>\"\$dir/keys\""
  eventually 30 grep -q "^status:" "$dir/out" || fail "$name did not start: $(cat "$dir/out" "$dir/err")"
}
quit() {  # NAME FD PID
  printf 'q' >&"$2" 2>/dev/null || true
  eval "exec $2>&-"
  set +e
  wait "$3"
  local rc=$?
  set -e
  [ "$rc" -eq 0 ] || fail "$1 ended with exit $rc: $(cat "$work/$1/err")"
}

service_is absent || fail "a service before any slot: $(service)"
slot a 3
service_is running && note "the first slot installed and started the driver" || fail "after the first slot: $(service)"
first_path="$(service)"
slot b 4
[ "$(service)" = "$first_path" ] && note "the second slot joined it as it was" ||
  fail "the second slot changed the service: $first_path -> $(service)"
quit a 3 "${pids[0]}"
service_is "running" && ! service | grep -q marked &&
  note "the first slot to end left the driver to the other" || fail "after the first slot ended: $(service)"
quit b 4 "${pids[1]}"
service_is absent && note "the last slot to end removed it" || fail "after the last slot ended: $(service)"
pids=()

finish
