#!/bin/sh
# The real-stack cases, run inside the test guest (busybox sh, as root) by
# run.sh's initramfs. Each case prints "REALUSB CASE <name>: PASS" or
# "... FAIL: <why>"; figures print as "REALUSB FIGURE ...".
cd /t || exit 1
depmod
modprobe dummy_hcd num=2 && modprobe gadgetfs && modprobe libcomposite && modprobe usb_f_ss_lb ||
  echo "REALUSB CASE modules: FAIL: $(ls /sys/class/udc)"
mkdir -p /dev/gadget && mount -t gadgetfs gadgetfs /dev/gadget
mount -t configfs none /sys/kernel/config
ep0=$(ls /dev/gadget | head -1)
cp /bin/varnok-burn /t/varnok-burn
mkdir -p /t/Driver && printf '[Version]\r\n' > /t/Driver/varnok_rom.inf
mkdir -p /tmp/tool && export TMPDIR=/tmp/tool

pass() { echo "REALUSB CASE $1: PASS${2:+ ($2)}"; }
fail() { echo "REALUSB CASE $1: FAIL: $2"; for f in /tmp/tool.err /tmp/gadget.log; do [ -s $f ] && sed 's/^/  | /' $f | tail -20; done; }
now_ms() { awk '{printf "%d", $1 * 1000}' /proc/uptime; }

# The configured device, hidden, automatic; $1 the BIN file, $2 serial numbers on (1) or off (0).
ini() {
  rm -f /t/UpdateResult.txt /t/SerialLedger.csv /t/ProductionLog.csv /t/IniBackup.ini
  cat > /t/varnok-burn.ini <<E
[QXUPDATE_MAIN]
VendorId=1234
DeviceId=5678
BurnfileName=$1
AutoBurn=1
FWBurn=1
HiddenDlg=1
SerialNumberBurn=$2
SerialNumber=VK-
StartNumber=0007
RollingCode=1
HexConvert=10
HexUppercase=1
DeviceChangeDelayMS=100
E
}

gadget_pid=""
start_gadget() {
  : > /tmp/gadget.log
  varnok-gadget --ep0 "/dev/gadget/$ep0" --dump /tmp/dump.bin "$@" 2>/tmp/gadget.log &
  gadget_pid=$!
}
stop_gadget() {
  [ -n "$gadget_pid" ] && kill -TERM "$gadget_pid" 2>/dev/null && wait "$gadget_pid" 2>/dev/null
  gadget_pid=""
  sleep 0.5
}
# Waits up to $2 tenths of a second for a device $1 (vid:pid) on port 1-1.
wait_dev() {
  i=0
  while [ $i -lt "$2" ]; do
    [ "$(cat /sys/bus/usb/devices/1-1/idVendor 2>/dev/null):$(cat /sys/bus/usb/devices/1-1/idProduct 2>/dev/null)" = "$1" ] && return 0
    sleep 0.1; i=$((i + 1))
  done
  return 1
}
result() { sed -n 's/^\*RESULT=//p' /t/UpdateResult.txt 2>/dev/null | tr -d '\r'; }
note() { sed -n 's/^\*NOTE=//p' /t/UpdateResult.txt 2>/dev/null | tr -d '\r'; }
burn() { # runs the tool hidden, bounded; sets rc and ms
  t0=$(now_ms)
  VARNOK_DEBUG=${VARNOK_DEBUG:-} timeout "${1:-120}" ./varnok-burn </dev/null >/dev/null 2>/tmp/tool.err; rc=$?
  ms=$(( $(now_ms) - t0 ))
}

# ---- 1. the whole road from a normal-mode device, a bank update with a serial number
case=whole_road
start_gadget --flash /t/old.bin
if ! wait_dev 1234:5678 100; then fail $case "the device did not enumerate"; else
  list=$(./varnok-burn --list 2>&1)
  echo "$list" | sed 's/^/  list: /'
  ini new.bin 1
  burn 150
  if ! echo "$list" | grep "VID 1234  PID 5678  REV 0102" | grep -q "port 1-1"; then fail $case "--list: $list"
  elif [ "$rc" -ne 0 ] || [ "$(result)" != PASS ]; then fail $case "exit $rc, result $(result): $(note)"
  elif ! grep -q "ROM-code mode" /tmp/gadget.log; then fail $case "no boot switch seen"
  else
    kill -USR1 "$gadget_pid"; sleep 1
    requests=$(sed -n 's/.*left the bus after \([0-9]*\) vendor.*/\1/p' /tmp/gadget.log | tail -1)
    if ! wait_dev 1234:5678 100; then fail $case "no return after the re-plug"
    elif ! ./varnok-burn --list 2>&1 | grep -q "PID 5678  REV 0200"; then fail $case "after the re-plug: $(./varnok-burn --list 2>&1)"
    elif ! grep -q '^StartNumber=0008' /t/varnok-burn.ini; then fail $case "StartNumber: $(grep StartNumber /t/varnok-burn.ini)"
    else
      stop_gadget
      serial=$(dd if=/tmp/dump.bin bs=1 skip=$((0x673)) count=40 2>/dev/null | tr -d '\000' | tr -cd 'A-Z0-9-')
      case "$serial" in *VK-0007*) pass $case "burn $ms ms, serial VK-0007, StartNumber 0008";;
        *) fail $case "serial record: $serial";; esac
      echo "REALUSB FIGURE real_stack ms=$ms vendor_requests=$requests"
    fi
  fi
fi
stop_gadget
echo "== done"
