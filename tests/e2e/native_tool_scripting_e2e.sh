#!/usr/bin/env bash
# What a script gets from the native tool, end to end against the bench daemon:
#   1. a bad command line (unknown argument, a --wait that is no number of
#      seconds or above the bound) exits 64 and prints nothing on the standard
#      output; "no device" keeps exit 2, with --json an object saying so; a
#      configuration error gives its FAIL and exit 4;
#   2. a FAIL (missing BIN file) with --json: the object holds FAIL, its note
#      and exit code 1;
#   3. --wait: a hidden run started before the device is plugged in burns it;
#      --json prints one object, and nothing else, on the standard output: the
#      verdict, the exit code the tool returned, the serial number (quotes and
#      backslashes escaped), the versions before and after, the image's
#      SHA-256 as sha256sum gives it and the phase times; the progress shows
#      every phase of a plain image (no counter byte) and ends at 100 %.
#
# usage: native_tool_scripting_e2e.sh --tool VARNOK_BURN --bench VARNOK_BENCH --fwgen VARNOK_FWGEN --work DIR
set -euo pipefail

. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
native_setup "$@"
command -v python3 >/dev/null || { echo "python3 is missing (scripts/setup.sh installs it)" >&2; exit 1; }

"$fwgen" -o "$work/old.bin" --plain --marker XQ --version 0102 --size 8000 >/dev/null
"$fwgen" -o "$work/tool/new.bin" --plain --marker XQ --version 0200 --size 8000 >/dev/null
ini="$work/tool/varnok-burn.ini"
write_ini() {  # BIN
  printf '[QXUPDATE_MAIN]\r\nVendorId=1234\r\nDeviceId=5678\r\nBurnfileName=%s\r\nFWBurn=1\r\nHiddenDlg=1\r\nSerialNumberBurn=1\r\nSerialNumber=V"K\\-\r\nStartNumber=0007\r\nRollingCode=1\r\n' "$1" >"$ini"
}

start_daemon

run_tool() {  # LOG ARGS...: sets rc
  local log="$1"; shift
  set +e
  (cd "$work/tool" && timeout 300 ./varnok-burn "$@" </dev/null >"$work/$log.out" 2>"$work/$log.err")
  rc=$?
  set -e
}
# One JSON object and nothing else on the standard output; prints FIELD=VALUE lines.
json_fields() {  # FILE
  python3 - "$1" <<'PY'
import json, sys
text = open(sys.argv[1], encoding="utf-8").read()
obj = json.loads(text)  # the whole output: one object, nothing around it
assert text.endswith("}\n") and text.count("\n") == 1, repr(text)
for key, value in obj.items():
    if isinstance(value, dict):
        for k, v in value.items():
            print(f"{key}.{k}={json.dumps(v)}")
    else:
        print(f"{key}={value if isinstance(value, str) else json.dumps(value)}")
PY
}
field() { grep "^$2=" "$1" | head -n 1 | cut -d= -f2-; }

note "1. bad command lines and no device"
write_ini new.bin
for args in "--bogus" "--wait soon" "--wait 86401" "--json --wait" "--wait=-1"; do
  # shellcheck disable=SC2086
  run_tool usage $args
  [ "$rc" -eq 64 ] && [ ! -s "$work/usage.out" ] && grep -q "^usage: varnok-burn" "$work/usage.err" &&
    note "$args: exit 64, the usage on the standard error" || fail "$args: exit $rc: $(cat "$work/usage.out" "$work/usage.err")"
done
run_tool nodev --json --wait 1
if [ "$rc" -eq 2 ] && json_fields "$work/nodev.out" >"$work/nodev.fields"; then
  [ "$(field "$work/nodev.fields" exit_code)" = 2 ] && [ "$(field "$work/nodev.fields" result)" = null ] &&
    grep -q "no device came within 1 s" "$work/nodev.err" &&
    note "no device: exit 2 and an object saying so" || fail "no device: $(cat "$work/nodev.fields" "$work/nodev.err")"
else
  fail "no device: exit $rc: $(cat "$work/nodev.out" "$work/nodev.err")"
fi

printf '[QXUPDATE_MAIN]\r\nVendorId=1234\r\nFWBurn=0\r\nHiddenDlg=1\r\n' >"$ini"
run_tool nojob --json
if [ "$rc" -eq 4 ] && json_fields "$work/nojob.out" >"$work/nojob.fields"; then
  [ "$(field "$work/nojob.fields" result),$(field "$work/nojob.fields" exit_code)" = "FAIL,4" ] &&
    note "no job configured: exit 4, an object with FAIL" || fail "no job: $(cat "$work/nojob.fields")"
else
  fail "no job: exit $rc: $(cat "$work/nojob.out" "$work/nojob.err")"
fi

note "2. a FAIL"
dev="$("$bench" add --firmware "$work/old.bin" --plug)"
write_ini missing.bin
run_tool failed --json
if [ "$rc" -eq 1 ] && json_fields "$work/failed.out" >"$work/failed.fields"; then
  [ "$(field "$work/failed.fields" result)" = FAIL ] && [ "$(field "$work/failed.fields" exit_code)" = 1 ] &&
    grep -q "^note=.*BIN file is not Exist" "$work/failed.fields" &&
    note "FAIL: the object holds the verdict, its note and exit 1" || fail "FAIL object: $(cat "$work/failed.fields")"
else
  fail "missing BIN: exit $rc: $(cat "$work/failed.out" "$work/failed.err")"
fi
"$bench" unplug "$dev" >/dev/null

note "3. --wait and --json on a PASS"
write_ini new.bin
set +e
(cd "$work/tool" && exec timeout 300 ./varnok-burn --json --wait 120 </dev/null >"$work/pass.out" 2>"$work/pass.err") &
tool_pid=$!
set -e
eventually 30 grep -q "waiting up to 120 s for a device" "$work/pass.err" || fail "no waiting line: $(cat "$work/pass.err")"
"$bench" plug "$dev" >/dev/null
set +e
wait "$tool_pid"; rc=$?
set -e
if [ "$rc" -eq 0 ] && json_fields "$work/pass.out" >"$work/pass.fields"; then
  f="$work/pass.fields"
  [ "$(field "$f" result)" = PASS ] && [ "$(field "$f" exit_code)" = "$rc" ] && [ "$(field "$f" result_code)" = 1 ] ||
    fail "verdict: $(cat "$f")"
  [ "$(field "$f" serial_number)" = 'V"K\-0007' ] || fail "serial number: $(field "$f" serial_number)"
  # Versions as the production log line of the job has them (a plain image shows no identity of its own).
  logline="$(tr -d '\r' <"$work/tool/ProductionLog.csv" | tail -n 1)"
  [ "$(field "$f" firmware_before),$(field "$f" firmware_after)" = "0102,$(echo "$logline" | cut -d, -f8)" ] &&
    [ -n "$(field "$f" firmware_after)" ] || fail "versions: $(cat "$f") against $logline"
  [ "$(field "$f" image_sha256)" = "$(sha256sum <"$work/tool/new.bin" | cut -d' ' -f1)" ] || fail "SHA-256: $(cat "$f")"
  for phase in driver erase write verify job; do
    field "$f" "phase_ms.$phase" | grep -Eq '^[0-9]+$' || fail "phase_ms.$phase: '$(field "$f" "phase_ms.$phase")'"
  done
  note "PASS after the wait: one object with the outcome, exit 0"
else
  fail "the waiting run: exit $rc: $(cat "$work/pass.out" "$work/pass.err")"
fi
phases="$(sed -n 's/^varnok-burn: [0-9]*% \(.*\)$/\1/p' "$work/pass.err" | uniq | tr '\n' ,)"
[ "$phases" = "boot switch,driver,erase,write,verify,done," ] && grep -q "^varnok-burn: 100% done$" "$work/pass.err" &&
  note "progress of a plain image: every phase, then 100 %" || fail "progress phases: $phases"
"$bench" unplug "$dev" >/dev/null
"$bench" plug "$dev" >/dev/null
"$bench" status "$dev" | grep -q "REV 0200" || fail "after the burn: $("$bench" status "$dev")"

finish "logs in $work"
