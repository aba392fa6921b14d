#!/bin/sh
# The real-stack cases, run inside the test guest (busybox sh, as root) by
# run.sh's initramfs. Each case prints "REALUSB CASE <name>: PASS" or
# "... FAIL: <why>"; figures print as "REALUSB FIGURE ...".
cd /t || exit 1
ip link set lo up  # the bench daemon of the last case listens on the loopback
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

# Whether the device came back on port 1-1 running firmware $1 or in ROM-code mode.
back_old_or_rom() {
  for _ in 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 22 23 24 25 26 27 28 29 30; do
    l=$(./varnok-burn --list 2>&1)
    echo "$l" | grep -q "PID 5678  REV $1" && { back="firmware $1"; return 0; }
    echo "$l" | grep -q "ROM-code mode" && { back="ROM-code mode"; return 0; }
    sleep 0.2
  done
  back="$l"; return 1
}

# ---- 1. the whole road from a normal-mode device, a bank update with a serial number
case_whole_road() {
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
    rate=$(sed -n 's/.*this connection: \(.*\)/\1/p' /tmp/gadget.log | tail -1)
    if ! wait_dev 1234:5678 100; then fail $case "no return after the re-plug"
    elif ! ./varnok-burn --list 2>&1 | grep -q "PID 5678  REV 0200"; then fail $case "after the re-plug: $(./varnok-burn --list 2>&1)"
    elif ! grep -q '^StartNumber=0008' /t/varnok-burn.ini; then fail $case "StartNumber: $(grep StartNumber /t/varnok-burn.ini)"
    else
      stop_gadget
      serial=$(dd if=/tmp/dump.bin bs=1 skip=$((0x673)) count=40 2>/dev/null | tr -d '\000' | tr -cd 'A-Z0-9-')
      case "$serial" in *VK-0007*) pass $case "burn $ms ms, serial VK-0007, StartNumber 0008";;
        *) fail $case "serial record: $serial";; esac
      echo "REALUSB FIGURE real_stack ms=$ms vendor_requests=$requests rom_code_phase: $rate"
    fi
  fi
fi
stop_gadget
}

# ---- 2. a plain image (no FAT header) over the whole flash
case_plain_image() {
case=plain_image
start_gadget --flash /t/old.bin
if ! wait_dev 1234:5678 100; then fail $case "the device did not enumerate"; else
  ini plain.bin 0
  burn 150
  if [ "$rc" -eq 0 ] && [ "$(result)" = PASS ]; then pass $case "burn $ms ms"; else fail $case "exit $rc, result $(result): $(note)"; fi
fi
stop_gadget
}

# ---- 3. the device leaves the bus at its 40th flash write (of the 512 of the bank) and comes back 1.5 s
# later: the new bank's counter is still erased, so the device must boot its old bank (or stay in ROM-code mode)
case_unplug_mid_burn() {
case=unplug_mid_burn
start_gadget --flash /t/old.bin --unplug-at-write 40 --unplug-for 1500
if ! wait_dev 1234:5678 100; then fail $case "the device did not enumerate"; else
  ini new.bin 0
  burn 150
  if [ "$rc" -eq 124 ]; then fail $case "the tool hung"
  elif [ "$rc" -ne 1 ] || [ "$(result)" != FAIL ]; then fail $case "exit $rc, result $(result): $(note)"
  elif ! grep -q "leaving the bus at flash write" /tmp/gadget.log; then fail $case "the device never left"
  elif ! back_old_or_rom 0102; then fail $case "after its return: $back"
  else pass $case "FAIL after $ms ms, the device came back in $back"; fi
fi
stop_gadget
}

# ---- 4. the device answers one flash read wrongly: the burn must FAIL
case_wrong_reply() {
case=wrong_reply
start_gadget --flash /t/old.bin --corrupt-read 300
if ! wait_dev 1234:5678 100; then fail $case "the device did not enumerate"; else
  ini new.bin 0
  burn 150
  if ! grep -q "flipped bit" /tmp/gadget.log; then fail $case "the wrong answer was never given (exit $rc, $(result))"
  elif [ "$rc" -ne 1 ] || [ "$(result)" != FAIL ]; then fail $case "exit $rc, result $(result): $(note)"
  else pass $case "FAIL: $(note)"; fi
fi
stop_gadget
}

# ---- 5. a ROM-code device that this user may not open: the driver package step says what to do
case_rom_code_no_access() {
case=rom_code_no_access
start_gadget --rom-code
if ! wait_dev 7a3e:0069 100; then fail $case "the device did not enumerate"; else
  ini new.bin 0
  mkdir -p /tmp/op && chown -R 1000:1000 /t /tmp/op
  echo "  device nodes: $(ls -l /dev/bus/usb/001/ | tr -s ' ' | cut -d' ' -f1,3,10 | tr '\n' ' ')"
  t0=$(now_ms)
  su -s /bin/sh op -c "cd /t && TMPDIR=/tmp/op timeout 15 ./varnok-burn </dev/null >/dev/null 2>/tmp/op/tool.err"
  cp /tmp/op/tool.err /tmp/tool.err
  stop_gadget
  untouched=$(tr -d '\377' < /tmp/dump.bin | wc -c)
  if ! grep -q "cannot be opened by this user: install the project's udev rule" /tmp/tool.err; then fail $case "no message"
  elif [ "$untouched" -ne 0 ]; then fail $case "the flash was written"
  else pass $case "$(grep -m1 'cannot be opened' /tmp/tool.err | cut -c1-70)..."; fi
  chown -R 0:0 /t
fi
stop_gadget
}

# ---- 6. two configured devices on two ports: the tool refuses to burn
case_two_devices() {
case=two_devices
start_gadget --flash /t/old.bin
G=/sys/kernel/config/usb_gadget/second
mkdir $G && echo 0x1234 > $G/idVendor && echo 0x5678 > $G/idProduct && echo 0x0102 > $G/bcdDevice &&
  mkdir $G/configs/c.1 $G/functions/SourceSink.0 && ln -s $G/functions/SourceSink.0 $G/configs/c.1/ &&
  echo dummy_udc.1 > $G/UDC
sleep 1
if ! wait_dev 1234:5678 100; then fail $case "the device did not enumerate"; else
  list=$(./varnok-burn --list 2>&1)
  echo "$list" | sed 's/^/  list: /'
  ini new.bin 0
  burn 60
  if [ "$(echo "$list" | grep -c '^\* VID 1234  PID 5678.*port ')" -ne 2 ]; then fail $case "--list: $list"
  elif [ "$rc" -ne 1 ] || ! note | grep -q "More than one device"; then fail $case "exit $rc, result $(result): $(note)"
  elif grep -q "ROM-code mode" /tmp/gadget.log; then fail $case "a device was switched"
  else pass $case "$(note)"; fi
fi
echo "" > $G/UDC 2>/dev/null
stop_gadget
}

# ---- 7. the same burn as case 1 on the bench, inside this guest
case_bench_in_guest() {
case=bench_in_guest
: > /t/QXVC64.sys  # the bench models the driver service, which starts from its file
varnok-bench serve --realtime --addr-file /tmp/addr >/tmp/serve.log 2>&1 &
bench_pid=$!
for _ in 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20; do [ -s /tmp/addr ] && break; sleep 0.1; done
export VARNOK_BENCH="$(cat /tmp/addr)"
id=$(varnok-bench add --firmware /t/old.bin --plug)
ini new.bin 1
burn 150
if [ "$rc" -eq 0 ] && [ "$(result)" = PASS ]; then
  pass $case "burn $ms ms"
  echo "REALUSB FIGURE bench ms=$ms"
else
  fail $case "exit $rc, result $(result): $(note)"
fi
varnok-bench shutdown >/dev/null 2>&1
unset VARNOK_BENCH
}

# ---- 8. a flash cell that will not program: the plain image's read-back must FAIL
case_stuck_cell() {
case=stuck_cell
# A cell the image does not leave erased, so the fault shows.
addr=""
for a in 256 4096 8192 12288 16384; do
  b=$(dd if=/t/plain.bin bs=1 skip=$a count=1 2>/dev/null | od -An -tx1 | tr -d ' ')
  [ -n "$b" ] && [ "$b" != ff ] && { addr=$a; break; }
done
start_gadget --flash /t/old.bin --stuck "${addr:-256}"
if ! wait_dev 1234:5678 100; then fail $case "the device did not enumerate"; else
  ini plain.bin 0
  burn 150
  if [ "$rc" -eq 124 ]; then fail $case "the tool hung"
  elif [ "$rc" -ne 1 ] || [ "$(result)" != FAIL ]; then fail $case "exit $rc, result $(result): $(note)"
  else pass $case "cell $addr, FAIL after $ms ms: $(note)"; fi
fi
stop_gadget
}

# ---- 9. the device leaves for ROM-code mode and never comes back: FAIL, no hang, flash untouched
case_no_return() {
case=no_return
start_gadget --flash /t/old.bin --no-return
if ! wait_dev 1234:5678 100; then fail $case "the device did not enumerate"; else
  ini new.bin 0
  burn 150
  if [ "$rc" -eq 124 ]; then fail $case "the tool hung"
  elif [ "$rc" -ne 1 ] || [ "$(result)" != FAIL ]; then fail $case "exit $rc, result $(result): $(note)"
  elif ! grep -q "not coming back" /tmp/gadget.log; then fail $case "the device never left"
  else
    kill -USR1 "$gadget_pid"
    if ! back_old_or_rom 0102 || [ "$back" != "firmware 0102" ]; then fail $case "after the re-plug: $back"
    else pass $case "FAIL after $ms ms: $(note); re-plugged it boots $back"; fi
  fi
fi
stop_gadget
}

# ---- 10. an erase four times slower than the model's: still PASS (the tool waits on the busy status)
case_slow_erase() {
case=slow_erase
start_gadget --flash /t/old.bin --erase-factor 4
if ! wait_dev 1234:5678 100; then fail $case "the device did not enumerate"; else
  ini new.bin 0
  burn 150
  if [ "$rc" -eq 0 ] && [ "$(result)" = PASS ]; then pass $case "burn $ms ms"; else fail $case "exit $rc, result $(result): $(note)"; fi
fi
stop_gadget
}

# ---- 11. four devices on four ports of vhci_hcd (each its own varnok-gadget over USB/IP) burned at once by a
# station of four slots: each PASS with its own serial number from the one INI file and ledger
case_four_slots() {
case=four_slots
if ! modprobe usbip-core || ! modprobe vhci-hcd; then fail $case "vhci-hcd cannot be loaded"; return; fi
ini new.bin 1
rm -f /t/UpdateResult-*.txt
: > /tmp/gadget.log
gpids=""
for n in 1 2 3 4; do
  varnok-gadget --usbip-port $n --flash /t/old.bin --dump /tmp/dump$n.bin 2>/tmp/gadget$n.log &
  gpids="$gpids $!"
done
# Each gadget names the port path it was attached on; the station's slots are those ports.
ports=""
for n in 1 2 3 4; do
  p=""
  for _ in $(seq 1 100); do
    p=$(sed -n 's/.*port path \([0-9]*-[0-9]*\).*/\1/p' /tmp/gadget$n.log | head -1)
    [ -n "$p" ] && [ "$(cat /sys/bus/usb/devices/$p/idProduct 2>/dev/null)" = 5678 ] && break
    sleep 0.1
  done
  ports="$ports${ports:+,}$p"
done
echo "  slots: $ports"
t0=$(now_ms)
./varnok-burn --slots "$ports" </dev/null >/tmp/slots.log 2>/tmp/tool.err &
station=$!
# Every slot's last line counts one verdict (a job's PASS or FAIL), bounded.
done_slots=0
for _ in $(seq 1 900); do
  done_slots=0
  for p in $(echo "$ports" | tr ',' ' '); do
    grep "^slot $p: " /tmp/slots.log | tail -1 | grep -qE 'passed [1-9]|failed [1-9]' && done_slots=$((done_slots + 1))
  done
  [ $done_slots -eq 4 ] && break
  sleep 0.2
done
ms=$(( $(now_ms) - t0 ))
kill -INT $station 2>/dev/null; wait $station; src=$?
for g in $gpids; do kill -TERM $g 2>/dev/null; done
for g in $gpids; do wait $g 2>/dev/null; done
sed 's/^/  station: /' /tmp/slots.log | tail -6
why=""; serials=""
n=0
for p in $(echo "$ports" | tr ',' ' '); do
  n=$((n + 1))
  r=$(sed -n 's/^\*RESULT=//p' /t/UpdateResult-$p.txt 2>/dev/null | tr -d '\r')
  shown=$(grep "^slot $p: " /tmp/slots.log | tail -1 | sed -n 's/.*last PASS \(VK-[0-9]*\).*/\1/p')
  held=$(dd if=/tmp/dump$n.bin bs=1 skip=$((0x673)) count=40 2>/dev/null | tr -d '\000' | tr -cd 'A-Z0-9-' |
    sed -n 's/.*\(VK-[0-9][0-9]*\).*/\1/p')
  [ "$r" = PASS ] || why="$why slot $p: result '$r' $(sed -n 's/^\*NOTE=//p' /t/UpdateResult-$p.txt 2>/dev/null);"
  [ -n "$held" ] && [ "$held" = "$shown" ] || why="$why slot $p: the device holds '$held', the slot said '$shown';"
  grep -q "ROM-code mode" /tmp/gadget$n.log || why="$why slot $p: no boot switch seen;"
  serials="$serials $held"
done
sorted=$(echo $serials | tr ' ' '\n' | sort -u | tr '\n' ' ')
written=$(grep -c ',written' /t/SerialLedger.csv 2>/dev/null)
for s in $serials; do grep -q ",$s,.*,written" /t/SerialLedger.csv || why="$why $s is not written in the ledger;"; done
msg=""
if [ $done_slots -ne 4 ]; then msg="$done_slots of 4 slots reached a verdict in $ms ms: $(tail -4 /tmp/slots.log)"
elif [ -n "$why" ]; then msg="$why"
elif [ "$sorted" != "VK-0007 VK-0008 VK-0009 VK-0010 " ]; then msg="serial numbers:$serials"
elif [ "$written" -ne 4 ]; then msg="the ledger has $written written: $(cat /t/SerialLedger.csv)"
elif ! grep -q '^StartNumber=0011' /t/varnok-burn.ini; then msg="StartNumber: $(grep StartNumber /t/varnok-burn.ini)"
elif [ "$src" -ne 0 ]; then msg="the station ended with $src"; fi
if [ -n "$msg" ]; then
  fail $case "$msg"
  for n in 1 2 3 4; do sed "s/^/  | gadget $n: /" /tmp/gadget$n.log | tail -6; done
else pass $case "4 slots PASS in $ms ms on $ports, serials$serials, StartNumber 0011"; fi
}

# The cases named by "realusb=a,b" on the kernel command line, or all but
# the long ones: no_return waits out the tool's two minutes for a ROM-code
# device that never comes, so it runs only when named (run.sh reads this list).
all_cases="whole_road plain_image unplug_mid_burn wrong_reply stuck_cell slow_erase rom_code_no_access two_devices four_slots bench_in_guest no_return"
only=$(sed -n 's/.*realusb=\([a-z_,]*\).*/\1/p' /proc/cmdline | tr ',' ' ')
for c in $all_cases; do
  if [ -z "$only" ]; then [ "$c" = no_return ] && continue
  else echo " $only " | grep -q " $c " || continue; fi
  "case_$c"
done
echo "== done"
