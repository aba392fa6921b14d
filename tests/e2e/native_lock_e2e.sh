#!/usr/bin/env bash
# The native tool's single-instance lock against another local user who
# shares its temporary folder: that user ("nobody") plants the lock's old
# name, the tool's private folder with a lock inside, and a link in its
# place; the tool still starts, a second copy is still refused (exit 3), and
# nothing the other user made is written to. Needs root to switch users
# (setpriv); skipped (exit 77) otherwise.
#
# usage: native_lock_e2e.sh --tool VARNOK_BURN --bench VARNOK_BENCH --fwgen VARNOK_FWGEN --work DIR
set -euo pipefail

. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
parse_args "tool bench fwgen work" "$@"
need_programs "$tool" "$bench" "$fwgen"
if [ "$(id -u)" -ne 0 ] || ! command -v setpriv >/dev/null; then
  echo "SKIP: switching to a second user needs root and setpriv"
  exit 77
fi
other_uid=65534
as_other() { setpriv --reuid="$other_uid" --regid="$other_uid" --clear-groups -- "$@"; }
if ! as_other true 2>/dev/null; then
  echo "SKIP: cannot switch to user $other_uid"
  exit 77
fi

rm -rf "$work"
mkdir -p "$work/home"
chmod 700 "$work/home"
# A shared temporary folder as /tmp is: everyone writes, the sticky bit set.
# Outside the work folder, so that the other user can reach it.
shared="$(mktemp -d /tmp/vk-lock-e2e-XXXXXX)"
chmod 1777 "$shared"
export TMPDIR="$shared" HOME="$work/home"
unset XDG_RUNTIME_DIR

first_pid=""
end_first() {
  exec 3>&- 2>/dev/null || true
  [ -n "$first_pid" ] && kill -TERM "$first_pid" 2>/dev/null || true
}
on_exit end_first
on_exit 'rm -rf "$shared"'
# A first copy that ended early must not end the script at the write of "q".
trap '' PIPE

tool_folder "$work/tool"
"$fwgen" -o "$work/tool/new.bin" --vid 1234 --pid 5678 --version 0200 >/dev/null
ini="$work/tool/varnok-burn.ini"
start_daemon

run_hidden() {  # LOG: a hidden run without a device; sets rc
  printf '[QXUPDATE_MAIN]\r\nVendorId=1234\r\nDeviceId=5678\r\nBurnfileName=new.bin\r\nHiddenDlg=1\r\n' >"$ini"
  set +e
  (cd "$work/tool" && timeout 120 ./varnok-burn </dev/null >"$work/$1.out" 2>"$work/$1.err")
  rc=$?
  set -e
}
# A visible run that stays until "q" comes on its input, then a second start.
first_and_second() {  # LOG
  local log="$1"
  printf '[QXUPDATE_MAIN]\r\nVendorId=1234\r\nDeviceId=5678\r\nBurnfileName=new.bin\r\n' >"$ini"
  rm -f "$work/keys"; mkfifo "$work/keys"
  (cd "$work/tool" && exec timeout 120 ./varnok-burn <"$work/keys" >"$work/$log.first.out" 2>"$work/$log.first.err") &
  first_pid=$!
  exec 3>"$work/keys"
  if ! eventually 30 grep -q "^status:" "$work/$log.first.out"; then
    fail "$log: the first copy did not start: $(cat "$work/$log.first.out" "$work/$log.first.err")"
  fi
  set +e
  (cd "$work/tool" && timeout 120 ./varnok-burn </dev/null >/dev/null 2>"$work/$log.second.err")
  second_rc=$?
  set -e
  [ "$second_rc" -eq 3 ] && grep -q "another instance is running" "$work/$log.second.err" &&
    note "$log: a second copy is refused (exit 3)" ||
    fail "$log: second copy: exit $second_rc: $(cat "$work/$log.second.err")"
  printf 'q' >&3 2>/dev/null || true
  exec 3>&-
  set +e
  wait "$first_pid"
  first_rc=$?
  set -e
  first_pid=""
  [ "$first_rc" -eq 0 ] && note "$log: the first copy ran and quit (exit 0)" ||
    fail "$log: first copy: exit $first_rc: $(cat "$work/$log.first.err")"
}

note "1. the lock's old name planted by user $other_uid"
as_other sh -c ': >"$1/RTQ508_Burn_Tool-0.lock"; chmod 644 "$1/RTQ508_Burn_Tool-0.lock"' - "$shared"
run_hidden oldname
[ "$rc" -eq 2 ] && note "the tool starts: no device, exit 2" || fail "old name planted: exit $rc: $(cat "$work/oldname.err")"
first_and_second oldname
[ -d "$shared/varnok-burn-0" ] && [ "$(stat -c '%U %a' "$shared/varnok-burn-0")" = "root 700" ] &&
  note "the lock lives in $shared/varnok-burn-0 (root, 700)" ||
  fail "the private folder: $(stat -c '%U %a %F' "$shared/varnok-burn-0" 2>&1)"
rm -rf "$shared/varnok-burn-0"

note "2. the private folder's name taken by user $other_uid, a lock planted inside"
as_other sh -c 'mkdir -m 777 "$1/varnok-burn-0" && : >"$1/varnok-burn-0/RTQ508_Burn_Tool.lock"' - "$shared"
run_hidden folder
[ "$rc" -eq 2 ] && grep -q "belongs to user $other_uid" "$work/folder.err" &&
  grep -q "kept in $work/home/.varnok-burn instead" "$work/folder.err" &&
  note "the tool starts (exit 2) and says where the lock went" ||
  fail "folder planted: exit $rc: $(cat "$work/folder.err")"
first_and_second folder
[ -z "$(ls -A "$shared/varnok-burn-0" | grep -v '^RTQ508_Burn_Tool.lock$')" ] &&
  [ ! -s "$shared/varnok-burn-0/RTQ508_Burn_Tool.lock" ] &&
  note "nothing was added to the other user's folder" || fail "the other user's folder: $(ls -la "$shared/varnok-burn-0")"
as_other rm -rf "$shared/varnok-burn-0"

note "3. a link in the private folder's place, to a folder of user $other_uid's"
as_other sh -c 'mkdir -m 777 "$1/theirs" && ln -s "$1/theirs" "$1/varnok-burn-0"' - "$shared"
first_and_second link
[ -z "$(ls -A "$shared/theirs")" ] && note "nothing went through the link" || fail "through the link: $(ls -la "$shared/theirs")"

finish
