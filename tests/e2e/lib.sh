# What every end-to-end script here needs; source it after `set -euo pipefail`:
#   . "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
#
#   parse_args "NAME..." "$@"  takes --NAME VALUE for each NAME listed (tool, bench, fwgen, wine, work,
#                              ...) into the shell variable NAME (empty when not given); anything else
#                              ends the script with exit 2
#   need_programs FILE...      ends the script (exit 1) naming the first FILE that is not executable
#   fail TEXT / note TEXT      a failed check (on the standard error, counted in $failures) / a step
#   finish [WHERE]             exit 1 with the count of failed checks ("; WHERE" added), else
#                              "all checks passed"
#   eventually SECONDS CMD...  runs CMD every 0.1 s until it succeeds; false after SECONDS
#   stopped PID                true once the process has ended
#   on_exit CMD...             CMD runs when the script ends, in the order given, before the daemon stops
#   start_daemon [OPTION...]   `varnok-bench serve --realtime OPTION...` on the address file $work/addr,
#                              its log in $work/serve.log; sets $daemon_pid and exports VARNOK_BENCH;
#                              exit 1 when it writes no address
#   stop_daemon                ends the daemon (SIGTERM, waited for); nothing when none runs
#   tool_folder DIR [NAME]     the tool ($tool) copied to DIR/NAME (default varnok-burn), with the
#                              driver file and the driver package the recovery installs beside it
#   private_tmp                TMPDIR=$work/tmp, exported: the single-instance lock is this run's own,
#                              so that other tests' tool runs at the same time are not "another instance"
#   native_setup "$@"          the start of a native tool test: parse_args "tool bench fwgen work",
#                              need_programs for the three, $work emptied, private_tmp, and the tool's
#                              folder $work/tool (tool_folder)
#   run_tool LOG [SECONDS]     a run of $work/tool/varnok-burn (input /dev/null, at most SECONDS, 300 by
#                              default; the result file of an earlier run removed first), its output
#                              in $work/LOG, its exit code in $rc
#   result_value KEY           the value of *KEY= in the tool's result file (empty when there is none)
#   expect_rc WHAT CODE        a check that the last run_tool ended with CODE
#   expect_result WHAT VERDICT NOTE  a check that the result file holds VERDICT with exactly NOTE
#   replug ID                  the bench device ID unplugged and plugged in again
#   record_area ID             the device's serial-number record in flash (129 bytes at 0x673) as
#                              " xx xx ..."; $erased_area is that area erased

failures=0
daemon_pid=""
exit_hooks=()

parse_args() {  # "NAME..." ARGS...
  local names=" $1 " name
  shift
  for name in $names; do printf -v "$name" '%s' ""; done
  while [ $# -gt 0 ]; do
    name="${1#--}"
    case "$1" in
      --*) case "$names" in *" $name "*) ;; *) name="" ;; esac ;;
      *) name="" ;;
    esac
    [ -n "$name" ] || { echo "unknown argument $1" >&2; exit 2; }
    [ $# -ge 2 ] || { echo "$1 needs a value" >&2; exit 2; }
    printf -v "$name" '%s' "$2"
    shift 2
  done
}

need_programs() {  # FILE...
  local f
  for f in "$@"; do
    [ -x "$f" ] || { echo "missing program '$f' (build the linux preset first, and win64 for wine runs)" >&2; exit 1; }
  done
}

fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
note() { echo "-- $*"; }

finish() {  # [WHERE]
  if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed${1:+; $1}" >&2
    exit 1
  fi
  echo "all checks passed"
}

# Bounded, so that a broken build fails instead of hanging.
eventually() {  # SECONDS COMMAND...
  local limit=$(($1 * 10))
  shift
  for _ in $(seq 1 "$limit"); do "$@" && return 0; sleep 0.1; done
  return 1
}

stopped() { ! kill -0 "$1" 2>/dev/null; }

on_exit() { exit_hooks+=("$*"); }

start_daemon() {  # [SERVE OPTION...]
  rm -f "$work/addr"
  "$bench" serve --realtime --addr-file "$work/addr" "$@" >"$work/serve.log" 2>&1 &
  daemon_pid=$!
  for _ in $(seq 1 200); do
    [ -s "$work/addr" ] && break
    kill -0 "$daemon_pid" 2>/dev/null || break
    sleep 0.05
  done
  [ -s "$work/addr" ] || { cat "$work/serve.log" >&2; echo "the bench daemon did not start" >&2; exit 1; }
  VARNOK_BENCH="$(cat "$work/addr")"
  export VARNOK_BENCH
}

stop_daemon() {
  if [ -n "$daemon_pid" ] && kill -0 "$daemon_pid" 2>/dev/null; then
    kill -TERM "$daemon_pid" 2>/dev/null || true
    wait "$daemon_pid" 2>/dev/null || true
  fi
  daemon_pid=""
}

tool_folder() {  # DIR [NAME]
  mkdir -p "$1/Driver"
  cp "$tool" "$1/${2:-varnok-burn}"
  : >"$1/QXVC64.sys"
  printf '[Version]\r\nSignature="$Windows NT$"\r\n' >"$1/Driver/varnok_rom.inf"
}

private_tmp() {
  mkdir -p "$work/tmp"
  export TMPDIR="$work/tmp"
}

native_setup() {  # ARGS...
  parse_args "tool bench fwgen work" "$@"
  need_programs "$tool" "$bench" "$fwgen"
  rm -rf "$work"
  private_tmp
  tool_folder "$work/tool"
}

run_tool() {  # LOG [SECONDS]
  rm -f "$work/tool/UpdateResult.txt"
  set +e
  (cd "$work/tool" && timeout "${2:-300}" ./varnok-burn </dev/null >"$work/$1" 2>&1)
  rc=$?
  set -e
}
result_value() { tr -d '\r' <"$work/tool/UpdateResult.txt" 2>/dev/null | grep "^\*$1=" | cut -d= -f2- || true; }
expect_rc() {  # WHAT CODE
  [ "$rc" -eq "$2" ] && note "$1: exit code $2" || fail "$1: exit code $rc, expected $2"
}
expect_result() {  # WHAT VERDICT NOTE
  if [ ! -f "$work/tool/UpdateResult.txt" ]; then fail "$1: no result file"; return; fi
  [ "$(result_value RESULT)" = "$2" ] || fail "$1: *RESULT=$(result_value RESULT), expected $2"
  [ "$(result_value NOTE)" = "$3" ] && note "$1: $2, $3" || fail "$1: *NOTE=$(result_value NOTE)"
}

replug() { "$bench" unplug "$1" >/dev/null; "$bench" plug "$1" >/dev/null; }

record_area() {  # ID
  "$bench" flash-dump "$1" 0x673 129 "$work/area.bin" >/dev/null
  od -An -v -tx1 "$work/area.bin" | tr -s ' \n' ' '
}
erased_area=" $(printf 'ff %.0s' $(seq 1 129))"

run_exit_hooks() {
  local hook
  for hook in "${exit_hooks[@]}"; do eval "$hook" || true; done
  stop_daemon
}
trap run_exit_hooks EXIT
