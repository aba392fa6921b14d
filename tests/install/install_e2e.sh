#!/usr/bin/env bash
# The driver installation end to end against the bench daemon: a tool-like
# program (install-probe) finds the INF of the "Driver" folder beside itself,
# extracts its embedded installer into the temporary folder, runs it and
# deletes it; the installer asks the daemon to apply the package, and the
# ROM-code device moves from the WinUSB class to the generic USB device class.
# With --wine the probe is the win64 build under wine64 (its installer is the
# x64 one) against the native daemon.
#
# usage: install_e2e.sh --bench NATIVE_VARNOK_BENCH --probe INSTALL_PROBE --work DIR [--wine WINE_RUNNER]
set -euo pipefail

bench="" probe="" wine="" work=""
while [ $# -gt 0 ]; do
  case "$1" in
    --bench) bench="$2"; shift 2 ;;
    --probe) probe="$2"; shift 2 ;;
    --wine) wine="$2"; shift 2 ;;
    --work) work="$2"; shift 2 ;;
    *) echo "unknown argument $1" >&2; exit 2 ;;
  esac
done
[ -x "$bench" ] || { echo "no native varnok-bench at '$bench' (build the linux preset first)" >&2; exit 1; }
rm -rf "$work"
mkdir -p "$work"

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# The tool's folder and the temporary folder both carry blanks.
tool="$work/tool folder"
mkdir -p "$tool/Driver" "$work/temp folder"
probe_name="$(basename "$probe")"
cp "$probe" "$tool/$probe_name"
printf '[Version]\r\nSignature="$Windows NT$"\r\n' >"$tool/Driver/romcode.inf"

run_probe() {
  if [ -n "$wine" ]; then
    "$wine" "$tool/$probe_name" "$@" 2>"$work/probe.err" | tr -d '\r'
  else
    TMPDIR="$work/temp folder" "$tool/$probe_name" "$@" 2>"$work/probe.err"
  fi
}

daemon_pid=""
cleanup() {
  if [ -n "$daemon_pid" ] && kill -0 "$daemon_pid" 2>/dev/null; then
    kill -TERM "$daemon_pid" 2>/dev/null || true
    wait "$daemon_pid" 2>/dev/null || true
  fi
}
trap cleanup EXIT
"$bench" serve --realtime --addr-file "$work/addr" >"$work/serve.log" 2>&1 &
daemon_pid=$!
for _ in $(seq 1 200); do
  [ -s "$work/addr" ] && break
  kill -0 "$daemon_pid" 2>/dev/null || { cat "$work/serve.log" >&2; echo "daemon did not start" >&2; exit 1; }
  sleep 0.05
done
[ -s "$work/addr" ] || { echo "daemon wrote no address" >&2; exit 1; }
VARNOK_BENCH="$(cat "$work/addr")"
export VARNOK_BENCH

lower() { tr 'A-Z' 'a-z'; }
in_class() { "$bench" devices --class "$1" | lower | grep -q 'vid_7a3e&pid_0069&mi_01'; }

# No device: nothing to install, nothing run, result 0.
out="$(run_probe)" || fail "probe without a device failed: $out $(cat "$work/probe.err")"
case "$out" in *"result 0"*) ;; *) fail "probe without a device said: $out" ;; esac

# A ROM-code device bound to WinUSB.
id="$("$bench" add)"
"$bench" plug "$id" --mode romcode
for _ in $(seq 1 200); do in_class winusb && break; sleep 0.05; done
in_class winusb || fail "ROM-code device not under the WinUSB class"
in_class usb && fail "ROM-code device under the generic class before the installation"

out="$(run_probe)" || fail "probe failed: $out $(cat "$work/probe.err")"
echo "$out"
case "$out" in *"result 0"*) ;; *) fail "installation result: $out" ;; esac
case "$out" in *"leftovers 0"*) ;; *) fail "installer left files behind: $out" ;; esac
case "$out" in *"resource 130"*) ;; *) fail "64-bit tool did not choose the 64-bit installer: $out" ;; esac
case "$out" in *"tool folder"*"Driver"*"romcode.inf"*) ;; *) fail "INF of the Driver folder not used: $out" ;; esac
in_class usb || fail "ROM-code device not under the generic class after the installation"
in_class winusb && fail "ROM-code device still under the WinUSB class"
if [ -z "$wine" ] && [ -n "$(ls -A "$work/temp folder")" ]; then
  fail "temporary folder not empty: $(ls -A "$work/temp folder")"
fi

# Two slots' ROM-code devices, on ports 1-2 and 1-3, both on WinUSB (forced:
# the driver store knows the package by now): one slot's install with its
# port binds its own device only.
"$bench" remove "$id" >/dev/null
dev_in_class() { "$bench" devices --class "$2" | grep -q "^$1 "; }
roms_on_winusb() { "$bench" devices --class winusb | lower | grep -c 'vid_7a3e&pid_0069&mi_01' || true; }
a="$("$bench" add)"
b="$("$bench" add)"
"$bench" plug "$a" --mode romcode --binding winusb --port 1-2
"$bench" plug "$b" --mode romcode --binding winusb --port 1-3
for _ in $(seq 1 200); do [ "$(roms_on_winusb)" = 2 ] && break; sleep 0.05; done
[ "$(roms_on_winusb)" = 2 ] || fail "the two ROM-code devices are not under the WinUSB class"
out="$(run_probe 1-4)" || true
case "$out" in *"result 2"*) ;; *) fail "install on a port without a device: $out" ;; esac
grep -q "no present device with .* on port 1-4" "$work/probe.err" ||
  fail "no clear message for the empty port: $(cat "$work/probe.err")"
[ "$(roms_on_winusb)" = 2 ] || fail "an install on an empty port bound a device"
out="$(run_probe 1-3)" || fail "install on port 1-3 failed: $out $(cat "$work/probe.err")"
case "$out" in *"result 0"*) ;; *) fail "install on port 1-3: $out" ;; esac
dev_in_class "$b" usb || fail "the device on port 1-3 is not under the generic class"
dev_in_class "$a" winusb || fail "the device on port 1-2 was bound by port 1-3's install"
dev_in_class "$a" usb && fail "the device on port 1-2 is under the generic class"
# A slot's port holds the ports of a hub plugged into it.
c="$("$bench" add)"
"$bench" plug "$c" --mode romcode --binding winusb --port 1-5.2
for _ in $(seq 1 200); do dev_in_class "$c" winusb && break; sleep 0.05; done
out="$(run_probe 1-5)" || fail "install on port 1-5 (a hub on it) failed: $out $(cat "$work/probe.err")"
dev_in_class "$c" usb || fail "the device behind the hub on port 1-5 is not under the generic class"
dev_in_class "$a" winusb || fail "the device on port 1-2 was bound by port 1-5's install"

# Without an INF file the probe stops before any installation.
rm "$tool/Driver/romcode.inf"
rc=0
run_probe >/dev/null || rc=$?
[ "$rc" = 3 ] || fail "probe without an INF exited $rc"

"$bench" shutdown >/dev/null || true
wait "$daemon_pid" 2>/dev/null || true
daemon_pid=""

if [ "$failures" -gt 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "all checks passed"
