#!/usr/bin/env bash
# Two copies of the native tool (two slots: their own folders, INI files and
# temporary folders) on one bench daemon share the vendor command driver:
# the first installs its service, the second joins it, the first to end
# leaves it for the other, and the last to end removes it.
#
# usage: native_shared_driver_e2e.sh --tool VARNOK_BURN --bench VARNOK_BENCH --fwgen VARNOK_FWGEN --work DIR
set -euo pipefail

tool="" bench="" fwgen="" work=""
while [ $# -gt 0 ]; do
  case "$1" in
    --tool) tool="$2"; shift 2 ;;
    --bench) bench="$2"; shift 2 ;;
    --fwgen) fwgen="$2"; shift 2 ;;
    --work) work="$2"; shift 2 ;;
    *) echo "unknown argument $1" >&2; exit 2 ;;
  esac
done
for f in "$tool" "$bench" "$fwgen"; do [ -x "$f" ] || { echo "missing program '$f'" >&2; exit 1; }; done

rm -rf "$work"
mkdir -p "$work"
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
note() { echo "-- $*"; }
daemon_pid="" pids=()
cleanup() {
  exec 3>&- 4>&- 2>/dev/null || true
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  if [ -n "$daemon_pid" ] && kill -0 "$daemon_pid" 2>/dev/null; then
    kill -TERM "$daemon_pid" 2>/dev/null || true
    wait "$daemon_pid" 2>/dev/null || true
  fi
}
trap cleanup EXIT
trap '' PIPE
eventually() {  # SECONDS COMMAND...
  local limit=$(($1 * 10)); shift
  for _ in $(seq 1 "$limit"); do "$@" && return 0; sleep 0.1; done
  return 1
}

"$bench" serve --realtime --addr-file "$work/addr" >"$work/serve.log" 2>&1 &
daemon_pid=$!
eventually 10 test -s "$work/addr" || { cat "$work/serve.log" >&2; echo "the bench daemon did not start" >&2; exit 1; }
service() { "$bench" --addr-file "$work/addr" service QX_VENDER_CMD; }
service_is() { service | grep -q "^QX_VENDER_CMD: $1"; }

slot() {  # NAME FD: starts a visible copy in its own folder that stays until "q" on its input
  local name="$1" dir="$work/$1"
  mkdir -p "$dir/tool/Driver" "$dir/tmp"
  cp "$tool" "$dir/tool/varnok-burn"
  : >"$dir/tool/QXVC64.sys"
  printf '[Version]\r\nSignature="$Windows NT$"\r\n' >"$dir/tool/Driver/varnok_rom.inf"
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

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)" >&2
  exit 1
fi
echo "PASS"
