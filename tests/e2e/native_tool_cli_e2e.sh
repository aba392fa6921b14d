#!/usr/bin/env bash
# The native tool's command line, diagnostics, progress and terminal view,
# end to end against the bench daemon:
#   1. --help, --version, an unknown argument (exit 64) and --list leave the device's
#      flash, the INI file and the result file byte-identical (hidden mode, the
#      configuration that would burn at once); --list marks the configured device;
#   2. VARNOK_BENCH not set or not reachable: a line on the standard error, exit 5;
#   3. only a device of another model: exit 2 and what was seen; both jobs
#      off: exit 4; no INI file: a line naming it, a line saying that the
#      visible run without a terminal waits, and Ctrl-C ends an idle tool;
#   4. a hidden burn: progress lines with every phase on the standard error,
#      ending at 100 %,
#      Ctrl-C in the middle does not cut it off, the verdict line, exit 0; the
#      BIN file replaced during the write changes neither the bytes burned nor
#      the image the log names;
#   5. the terminal view in tmux: q quits when idle; b starts a burn; q and
#      Ctrl-C during it only ask; after "n" the burn goes on to PASS with the
#      bar at 100 %; the device then runs the new firmware;
#   6. the terminal view with AutoBurn: the device unplugged during the burn,
#      the FAIL banner, its notice and the counts stay after the removal;
#   and the production log: one line per job, the image's SHA-256 as
#   sha256sum gives it, the phase times; runs without a job add no line.
#
# usage: native_tool_cli_e2e.sh --tool VARNOK_BURN --bench VARNOK_BENCH --fwgen VARNOK_FWGEN --work DIR
set -euo pipefail

. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
native_setup "$@"
command -v tmux >/dev/null || { echo "tmux is missing (scripts/setup.sh installs it)" >&2; exit 1; }
mkdir -p "$work/other"

tmux_socket="$work/tmux.sock"
on_exit 'tmux -S "$tmux_socket" kill-server 2>/dev/null'

"$fwgen" -o "$work/old.bin" --vid 1234 --pid 5678 --version 0102 >/dev/null
"$fwgen" -o "$work/tool/new.bin" --vid 1234 --pid 5678 --version 0200 --bank2 40000,30000,2 >/dev/null
"$fwgen" -o "$work/tool/newer.bin" --vid 1234 --pid 5678 --version 0300 --bank2 40000,30000,2 >/dev/null
"$fwgen" -o "$work/other.bin" --vid ABCD --pid 0001 --version 0100 >/dev/null
"$fwgen" --help | grep -q "^usage: varnok-fwgen" || fail "varnok-fwgen --help prints no usage"

ini="$work/tool/varnok-burn.ini"
hidden_ini() {
  printf '[QXUPDATE_MAIN]\r\nVendorId=1234\r\nDeviceId=5678\r\nBurnfileName=new.bin\r\nFWBurn=1\r\nHiddenDlg=1\r\n%b' "${1:-}" >"$ini"
}
result="$work/tool/UpdateResult.txt"

start_daemon

run_tool() {  # LOG ARGS...: runs the tool in its folder; sets rc
  local log="$1"; shift
  set +e
  (cd "$work/tool" && timeout 300 ./varnok-burn "$@" </dev/null >"$work/$log.out" 2>"$work/$log.err")
  rc=$?
  set -e
}

note "1. command lines that touch nothing"
dev="$("$bench" add --firmware "$work/old.bin" --plug)"
hidden_ini
printf '[Update Result]\r\n*RESULT=EARLIER\r\n' >"$result"
fingerprint() {
  "$bench" flash-dump "$dev" 0 0x80000 "$work/flash.bin" >/dev/null
  { sha256sum <"$work/flash.bin"; sha256sum <"$ini"; sha256sum <"$result"; ls "$work/tool"; "$bench" status "$dev"; }
}
before="$(fingerprint)"
for args in "--help" "--version" "--frobnicate" "--list"; do
  # shellcheck disable=SC2086
  run_tool cli $args
  case "$args" in
    --frobnicate) want=64 ;;
    *) want=0 ;;
  esac
  [ "$rc" -eq "$want" ] || fail "$args: exit code $rc, expected $want"
  [ "$(fingerprint)" = "$before" ] && note "$args: exit $rc, nothing changed" || fail "$args changed the flash, the INI, the result file or the folder"
  case "$args" in
    --help) grep -q "^usage: varnok-burn" "$work/cli.out" || fail "--help: no usage" ;;
    --version) grep -q "^varnok-burn [0-9]" "$work/cli.out" || fail "--version: $(cat "$work/cli.out")" ;;
    --frobnicate) grep -q 'unknown argument "--frobnicate"' "$work/cli.err" || fail "unknown argument: $(cat "$work/cli.err")" ;;
    --list) grep -q '^\* VID 1234  PID 5678  REV 0102  normal mode' "$work/cli.out" ||
              fail "--list: $(cat "$work/cli.out")" ;;
  esac
done
printf '[QXUPDATE_MAIN]\r\nVendorId=ABCD\r\nDeviceId=0001\r\n' >"$work/other/alt.ini"
run_tool alt --list --ini ../other/alt.ini
if [ "$rc" -eq 0 ] && grep -q '^configured: VID ABCD PID 0001' "$work/alt.out" &&
   grep -q '^  VID 1234  PID 5678  REV 0102  normal mode    not configured' "$work/alt.out"; then
  note "--list --ini: the other INI file's device is the configured one"
else
  fail "--list --ini: exit $rc: $(cat "$work/alt.out" "$work/alt.err")"
fi
[ "$(fingerprint)" = "$before" ] || fail "--list --ini changed something"
rm -f "$result"

note "2. the bench"
set +e
(cd "$work/tool" && env -u VARNOK_BENCH ./varnok-burn </dev/null >/dev/null 2>"$work/nobench.err"); rc=$?
set -e
# Without a bench named, the tool looks at this machine's real USB buses, where
# the configured test device is not.
[ "$rc" -eq 2 ] && grep -q "no configured device was opened" "$work/nobench.err" &&
  note "not set: the real USB buses, no configured device (exit 2)" ||
  fail "no bench: exit $rc: $(cat "$work/nobench.err")"
token="${VARNOK_BENCH%%@*}"
set +e
(cd "$work/tool" && VARNOK_BENCH="$token@127.0.0.1:1" ./varnok-burn </dev/null >/dev/null 2>"$work/deadbench.err"); rc=$?
set -e
[ "$rc" -eq 5 ] && grep -q "cannot be reached" "$work/deadbench.err" && ! grep -q "$token" "$work/deadbench.err" &&
  note "unreachable: exit 5 and a line without the token" ||
  fail "unreachable bench: exit $rc: $(sed "s/$token/TOKEN/g" "$work/deadbench.err")"
# The token on the command line is refused as a bad command line, and says where it goes.
set +e
(cd "$work/tool" && ./varnok-burn --frobnicate </dev/null >/dev/null 2>&1); usage_rc=$?
(cd "$work/tool" && ./varnok-burn --bench "$VARNOK_BENCH" </dev/null >/dev/null 2>"$work/token.err"); rc=$?
set -e
[ "$rc" -eq "$usage_rc" ] && grep -q "token is not taken from the command line.*VARNOK_BENCH" "$work/token.err" &&
  ! grep -q "$token" "$work/token.err" && note "--bench TOKEN@…: refused (exit $rc), VARNOK_BENCH named" ||
  fail "--bench with the token: exit $rc: $(sed "s/$token/TOKEN/g" "$work/token.err")"

# The address file instead of the environment; one that holds no address says so.
set +e
(cd "$work/tool" && env -u VARNOK_BENCH ./varnok-burn --addr-file "$work/addr" --list </dev/null \
  >"$work/addrfile.out" 2>"$work/addrfile.err"); rc=$?
printf 'not an address\nsecond line\n' >"$work/bad.addr"
(cd "$work/tool" && env -u VARNOK_BENCH ./varnok-burn --addr-file "$work/bad.addr" </dev/null \
  >/dev/null 2>"$work/badaddr.err"); bad_rc=$?
set -e
[ "$rc" -eq 0 ] && grep -q "^\* *VID 1234  PID 5678" "$work/addrfile.out" &&
  note "--addr-file: the bench's device is listed without VARNOK_BENCH" ||
  fail "--addr-file: exit $rc: $(cat "$work/addrfile.out" "$work/addrfile.err")"
[ "$bad_rc" -eq 5 ] && grep -q "not a bench daemon's address file" "$work/badaddr.err" &&
  note "--addr-file with no address: exit 5, said" || fail "bad --addr-file: exit $bad_rc: $(cat "$work/badaddr.err")"

note "3. diagnostics without a configured device"
"$bench" unplug "$dev" >/dev/null
stranger="$("$bench" add --firmware "$work/other.bin" --plug)"
run_tool wrong
[ "$rc" -eq 2 ] && grep -q "no configured device was opened (VID 1234 PID 5678)" "$work/wrong.err" &&
  grep -q "VID ABCD  PID 0001  REV 0100  normal mode    not configured" "$work/wrong.err" &&
  note "another model: exit 2, and what was seen" || fail "wrong model: exit $rc: $(cat "$work/wrong.err")"
hidden_ini 'SerialNumberBurn=0\r\n'
sed -i 's/^FWBurn=1/FWBurn=0/' "$ini"
run_tool nojob
[ "$rc" -eq 4 ] && grep -q "INI format error" "$work/nojob.err" && note "no job configured: exit 4" ||
  fail "no job: exit $rc: $(cat "$work/nojob.err")"
rm -f "$ini"
(cd "$work/tool" && exec ./varnok-burn </dev/null >"$work/noini.out" 2>"$work/noini.err") &
tool_pid=$!
if eventually 20 grep -q "no INI file at $work/tool/varnok-burn.ini" "$work/noini.err"; then
  note "missing INI file named"
else
  fail "missing INI: $(cat "$work/noini.err")"
fi
# Visible mode with no terminal to read keys from: it says that it waits and how it ends.
eventually 20 grep -q "visible mode without a terminal on the standard input: the tool waits for devices .* until it gets SIGINT" "$work/noini.err" &&
  note "the visible run without a terminal says that it waits" || fail "no waiting line: $(cat "$work/noini.err")"
eventually 20 grep -q "^status: " "$work/noini.out" || fail "no state line: $(cat "$work/noini.out")"
kill -INT "$tool_pid"
if eventually 20 stopped "$tool_pid"; then
  set +e
  wait "$tool_pid"; rc=$?
  set -e
  # 130 would be the signal's own end; the tool ends itself with its exit code.
  [ "$rc" -ne 130 ] && note "Ctrl-C ended the idle tool (exit $rc)" || fail "SIGINT killed the idle tool"
else
  kill -KILL "$tool_pid" 2>/dev/null || true
  fail "SIGINT did not end the idle tool"
fi
"$bench" unplug "$stranger" >/dev/null
"$bench" plug "$dev" >/dev/null

note "4. a hidden burn with its progress"
hidden_ini
cp "$work/tool/new.bin" "$work/requested.bin"
(cd "$work/tool" && exec ./varnok-burn </dev/null >"$work/road.out" 2>"$work/road.err") &
tool_pid=$!
if eventually 120 grep -q "% write" "$work/road.err"; then
  kill -INT "$tool_pid"
  # Another image under the same name, in the middle of the burn.
  cp "$work/tool/newer.bin" "$work/tool/new.bin.tmp"
  mv "$work/tool/new.bin.tmp" "$work/tool/new.bin"
else
  fail "no write progress: $(cat "$work/road.err")"
fi
eventually 120 stopped "$tool_pid" || { kill -KILL "$tool_pid" 2>/dev/null || true; fail "the hidden burn did not end"; }
set +e
wait "$tool_pid"; rc=$?
set -e
[ "$rc" -eq 0 ] && note "exit 0" || fail "hidden burn: exit $rc"
# Every phase of a bank update, in order, and a PASS ends at 100 %.
phases="$(sed -n 's/^varnok-burn: [0-9]*% \(.*\)$/\1/p' "$work/road.err" | uniq | tr '\n' ,)"
[ "$phases" = "boot switch,driver,erase,write,verify,counter,done," ] || fail "progress phases: $phases"
grep -q "^varnok-burn: 100% done\$" "$work/road.err" || fail "no 100 % line"
grep -q "interrupted; the tool ends once the running job has ended" "$work/road.err" || fail "Ctrl-C not acknowledged"
tail -n 1 "$work/road.err" | grep -q "^varnok-burn: PASS: Please re-plug" && note "progress lines and the verdict" ||
  fail "last line: $(tail -n 1 "$work/road.err")"
tr -d '\r' <"$result" | grep -qx '\*RESULT=PASS' || fail "result file: $(cat "$result")"
"$bench" unplug "$dev" >/dev/null
"$bench" plug "$dev" >/dev/null
"$bench" status "$dev" | grep -q "REV 0200" && note "the interrupted burn completed: firmware 0200" ||
  fail "after the hidden burn: $("$bench" status "$dev")"
# The bank the update wrote (0x40000, 0x30000 bytes) holds the requested image's bank.
"$bench" flash-dump "$dev" 0x40000 0x30000 "$work/bank.bin" >/dev/null
dd if="$work/requested.bin" of="$work/requested-bank.bin" bs=4096 skip=$((0x40)) count=$((0x30)) status=none
cmp -s "$work/requested-bank.bin" "$work/bank.bin" &&
  note "the device holds the image the request read, not the file that replaced it" ||
  fail "the burned bank is not the requested image's"

log="$work/tool/ProductionLog.csv"
# Field N of data line L of the log (no field of these runs holds a comma).
log_field() { tr -d '\r' <"$log" | sed -n "$(($1 + 1))p" | cut -d, -f"$2"; }
if [ -f "$log" ]; then
  [ "$(tr -d '\r' <"$log" | head -n 1)" = "Time,Station,Tool version,Device path,VID,PID,Firmware before,Firmware after,Image file,Image size,Image SHA-256,Serial number,Result code,Result,Note,Driver ms,Erase ms,Write ms,Verify ms,Job ms" ] ||
    fail "log header: $(head -n 1 "$log")"
  [ "$(tr -d '\r' <"$log" | wc -l)" -eq 2 ] || fail "log: $(wc -l <"$log") lines after one job (the runs without a job add none)"
  # The image burned, as sha256sum gives it, not the file that replaced it during the burn.
  [ "$(log_field 1 11)" = "$(sha256sum <"$work/requested.bin" | cut -d' ' -f1)" ] && note "log: the burned image's SHA-256 as sha256sum gives it" ||
    fail "log SHA-256 $(log_field 1 11)"
  [ "$(log_field 1 10)" = "$(stat -c %s "$work/requested.bin")" ] || fail "log size $(log_field 1 10)"
  [ "$(log_field 1 2)" = "$(hostname)" ] || fail "log station $(log_field 1 2)"
  [ "$(log_field 1 5),$(log_field 1 6),$(log_field 1 7),$(log_field 1 8),$(log_field 1 9)" = "1234,5678,0102,0200,new.bin" ] ||
    fail "log device and image: $(sed -n 2p "$log")"
  [ "$(log_field 1 13),$(log_field 1 14)" = "1,PASS" ] || fail "log result: $(sed -n 2p "$log")"
  # UTC, as the serial ledger writes it.
  log_field 1 1 | grep -Eq '^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z$' || fail "log time $(log_field 1 1)"
  for column in 16 17 18 19 20; do
    log_field 1 "$column" | grep -Eq '^[0-9]+$' || fail "log phase column $column: '$(log_field 1 "$column")'"
  done
else
  fail "no production log beside the INI file"
fi

cp "$work/requested.bin" "$work/tool/new.bin"

note "5. the terminal view"
printf '[QXUPDATE_MAIN]\r\nVendorId=1234\r\nDeviceId=5678\r\nBurnfileName=newer.bin\r\nAutoBurn=0\r\n' >"$ini"
tm() { tmux -S "$tmux_socket" "$@"; }
view=""
pane() { tm capture-pane -p -t "$view"; }
pane_has() { pane | grep -q -- "$1"; }
start_view() {  # a session of its own for each start; the server ends with the test
  view="$1"
  tm new-session -d -s "$view" -x 120 -y 40 -c "$work/tool" \
    "VARNOK_BENCH=$VARNOK_BENCH TMPDIR=$TMPDIR ./varnok-burn; echo EXIT=\$?; sleep 600"
}
start_view idle
eventually 30 pane_has "Connect Status : Device connected" || fail "view: no device shown: $(pane)"
tm send-keys -t "$view" q
eventually 20 pane_has "EXIT=" && note "q when idle quits ($(pane | grep -o 'EXIT=[0-9]*'))" || fail "q when idle: $(pane)"

start_view burn
eventually 30 pane_has "Connect Status : Device connected" || fail "view: no device shown: $(pane)"
tm send-keys -t "$view" b
eventually 120 pane_has '\[#' && note "b started the burn" || fail "b: no progress: $(pane)"
tm send-keys -t "$view" q
eventually 10 pane_has "A job is running. Quit once it has ended? \[y/N\]" || fail "q during the burn: $(pane)"
sleep 1
pane_has "EXIT=" && fail "q during the burn ended the tool"
tm send-keys -t "$view" n
eventually 10 pane_has "Cancelled." || fail "n: $(pane)"
tm send-keys -t "$view" C-c
eventually 10 pane_has "A job is running. Quit once it has ended? \[y/N\]" && note "q and Ctrl-C only ask" ||
  fail "Ctrl-C during the burn: $(pane)"
tm send-keys -t "$view" n
eventually 120 pane_has "PASS" || fail "the burn did not end with PASS: $(pane)"
eventually 10 pane_has "\] 100%" && note "PASS with the bar at 100 %" || fail "bar after PASS: $(pane)"
pane_has "Since start: 1 passed, 0 failed" && note "the view counts the PASS" || fail "counts after PASS: $(pane)"
pane_has "EXIT=" && fail "the tool ended by itself"
# The job may still be closing (its log line) just after PASS shows: then q asks once more.
tm send-keys -t "$view" q
eventually 5 pane_has "EXIT=" || { pane_has "Quit once it has ended" && tm send-keys -t "$view" y; }
eventually 20 pane_has "EXIT=0" && note "q after the burn quits" || fail "q after the burn: $(pane)"
"$bench" unplug "$dev" >/dev/null
"$bench" plug "$dev" >/dev/null
"$bench" status "$dev" | grep -q "REV 0300" && note "the device runs 0300" ||
  fail "after the terminal burn: $("$bench" status "$dev")"
first_line="$(sed -n 2p "$log")"
[ "$(tr -d '\r' <"$log" | wc -l)" -eq 3 ] && [ "$(log_field 2 9),$(log_field 2 14)" = "newer.bin,PASS" ] &&
  [ "$(log_field 2 11)" = "$(sha256sum <"$work/tool/newer.bin" | cut -d' ' -f1)" ] &&
  note "log: a second line for the second job" || fail "log after the second job: $(cat "$log")"
[ "$(sed -n 2p "$log")" = "$first_line" ] || fail "the first log line changed"

note "6. the terminal view keeps the FAIL of an unplug"
printf '[QXUPDATE_MAIN]\r\nVendorId=1234\r\nDeviceId=5678\r\nBurnfileName=new.bin\r\nAutoBurn=1\r\n' >"$ini"
start_view cut
eventually 120 pane_has '\[#' || fail "AutoBurn: no progress: $(pane)"
"$bench" unplug "$dev" >/dev/null
# The removal has been handled once the status says so; the verdict stays.
eventually 30 pane_has "Connect Status : Device not found" || fail "the removal was not shown: $(pane)"
# The job's own report may come after the removal (a slow machine); once shown, it stays.
verdict_shown() { pane_has "FAIL" && pane_has "File -> Flash Fail."; }
eventually 60 verdict_shown || fail "no FAIL after the removal: $(pane)"
sleep 3
if pane_has "FAIL" && pane_has "File -> Flash Fail." && pane_has "Since start: 0 passed, 1 failed"; then
  note "FAIL, its notice and the counts stay after the removal"
else
  fail "after the unplug: $(pane)"
fi
tm send-keys -t "$view" q
eventually 5 pane_has "EXIT=" || { pane_has "Quit once it has ended" && tm send-keys -t "$view" y; }
eventually 20 pane_has "EXIT=0" || fail "q after the cut burn: $(pane)"

finish "logs in $work"
