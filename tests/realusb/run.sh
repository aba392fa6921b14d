#!/usr/bin/env bash
# The real-stack test: the native tool burns the bench's device model through
# a real Linux kernel's USB stack. Debian's kernel boots in QEMU (software
# emulation, no network) with a busybox initramfs that holds the tool, the
# device program (varnok-gadget on dummy_hcd + gadgetfs, or over USB/IP on
# vhci_hcd for several devices at once) and the kernel's USB modules;
# guest_cases.sh runs the cases and prints one line per case on the serial
# console, which this script reads.
#
# usage: tests/realusb/run.sh [BUILD_DIR [CASE,CASE...]]
#   BUILD_DIR: default build/linux; the debs are cached in BUILD_DIR/realusb-cache. CASEs: some of
#   guest_cases.sh's case_* names (default all but the long no_return), e.g. whole_road,unplug_mid_burn.
# Exit 0 when every case passed, 1 when one failed or the guest did not finish, 77 when the kernel or
# busybox package cannot be had, or qemu is missing (skipped).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
top="$(cd "$here/../.." && pwd)"
build="$(cd "${1:-$top/build/linux}" && pwd)"
cache="$build/realusb-cache"
work="$build/realusb-run"
skip() { echo "realusb: skipped: $*"; exit 77; }

command -v qemu-system-x86_64 >/dev/null || skip "qemu-system-x86_64 is not installed (scripts/setup.sh)"
command -v cpio >/dev/null || skip "cpio is not installed (scripts/setup.sh)"
for b in src/station/varnok-burn src/gadget/varnok-gadget src/bench/varnok-fwgen src/bench/varnok-bench; do
  [ -x "$build/$b" ] || { echo "realusb: $build/$b is not built" >&2; exit 1; }
done

# The kernel package is the one linux-image-amd64 depends on today.
mkdir -p "$cache"
kpkg="$(apt-cache depends linux-image-amd64 2>/dev/null | awk '/Depends: linux-image-[0-9]/{print $2; exit}')"
[ -n "$kpkg" ] || skip "apt-cache knows no linux-image-amd64 (run apt-get update)"
kver="${kpkg#linux-image-}"
if ! ls "$cache/${kpkg}"_*.deb >/dev/null 2>&1 || ! ls "$cache"/busybox-static_*.deb >/dev/null 2>&1; then
  (cd "$cache" && apt-get download "$kpkg" busybox-static >/dev/null 2>"$cache/download.log") ||
    skip "apt-get download $kpkg busybox-static failed: $(tail -1 "$cache/download.log")"
fi
if [ ! -f "$cache/kroot-$kver/boot/vmlinuz-$kver" ]; then
  rm -rf "$cache/kroot-$kver" && mkdir -p "$cache/kroot-$kver"
  dpkg-deb -x "$(ls "$cache/${kpkg}"_*.deb | head -1)" "$cache/kroot-$kver"
fi
if [ ! -x "$cache/bb/bin/busybox" ]; then
  rm -rf "$cache/bb" && mkdir -p "$cache/bb"
  dpkg-deb -x "$(ls "$cache"/busybox-static_*.deb | head -1)" "$cache/bb"
fi

# The initramfs: busybox, the programs and their shared libraries, the USB modules, the cases.
rm -rf "$work"
for d in bin proc sys dev tmp etc t "lib/modules/$kver"; do mkdir -p "$work/root/$d"; done
root="$work/root"
cp "$cache/bb/bin/busybox" "$root/bin/"
for b in src/station/varnok-burn src/gadget/varnok-gadget src/bench/varnok-bench; do
  cp "$build/$b" "$root/bin/"
  for lib in $(ldd "$build/$b" | awk '/=>/{print $3} /ld-linux/{print $1}'); do
    mkdir -p "$root$(dirname "$lib")"
    cp -L "$lib" "$root$lib"
  done
done
mods="$cache/kroot-$kver/lib/modules/$kver"
cp "$mods"/modules.order "$mods"/modules.builtin* "$root/lib/modules/$kver/"
(cd "$mods" && tar cf - kernel/drivers/usb/core kernel/drivers/usb/common kernel/drivers/usb/gadget kernel/drivers/usb/usbip \
  kernel/fs/configfs) |
  (cd "$root/lib/modules/$kver" && tar xf -)
printf 'root:x:0:0:root:/:/bin/sh\nop:x:1000:1000:operator:/tmp:/bin/sh\n' > "$root/etc/passwd"
printf 'root:x:0:\nop:x:1000:\n' > "$root/etc/group"

# Images made here with the bench's generator: the device's firmware 0102 and two new ones.
fwgen="$build/src/bench/varnok-fwgen"
small=(--bank1 10000,8000,1 --bank2 18000,8000,2 --region3 11,20000,1000 --region4 12,21000,1000 --region5 13,0,0)
"$fwgen" -o "$root/t/old.bin" --version 0102 "${small[@]}" >/dev/null
"$fwgen" -o "$root/t/new.bin" --version 0200 "${small[@]}" >/dev/null
"$fwgen" -o "$root/t/plain.bin" --plain --marker XQ --size 8000 >/dev/null
cp "$here/guest_cases.sh" "$root/t/cases.sh"
cat > "$root/init" <<'INIT'
#!/bin/busybox sh
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc; mount -t sysfs sys /sys; mount -t devtmpfs dev /dev; mount -t tmpfs tmp /tmp
sh /t/cases.sh
echo "REALUSB DONE"
poweroff -f
INIT
chmod +x "$root/init"
(cd "$root" && find . | cpio -o -H newc 2>/dev/null | gzip -1 > "$work/initrd.gz")

# One guest run, bounded; the console goes to a file and is read afterwards.
# boot CASES SECONDS LOG CPUS: CASES a comma-separated list of guest_cases.sh's cases.
boot() {
  set +e
  timeout "$2" qemu-system-x86_64 -m 768 -smp "$4" -nographic -no-reboot -nic none \
    -kernel "$cache/kroot-$kver/boot/vmlinuz-$kver" -initrd "$work/initrd.gz" \
    -append "console=ttyS0 quiet panic=-1 loglevel=3 realusb=$1" </dev/null >"$work/console.raw" 2>&1
  qrc=$?
  set -e
  sed 's/\x1b\[[0-9;?]*[a-zA-Z]//g; s/\x1bc//g; s/\r$//' "$work/console.raw" > "$3"
  # A line may follow the firmware's last text without a line break: match anywhere.
  grep -oE '(REALUSB .*|^  .*)' "$3" || true
  if [ "$qrc" -eq 124 ]; then echo "realusb: the guest did not finish within $2 s (console: $3)"; exit 1; fi
  grep -q 'REALUSB DONE' "$3" || { echo "realusb: the guest ended early (console: $3)"; exit 1; }
}
# The cases of a station of several slots run in a guest of two emulated CPUs (one host thread
# each): on one, the slots' tool processes wait on each other's CPU rather than on their devices.
# The others keep one CPU: dummy_hcd with gadgetfs loses requests in a guest of two.
two_cpu_cases=" four_slots "
# run CASES LOG SECONDS: CASES (space-separated) in one guest of each kind that has some; LOG the
# console's name (the guest of two CPUs adds -slots), SECONDS the bound of the one-CPU guest.
run() {
  one="" two=""
  for c in $1; do
    case "$two_cpu_cases" in *" $c "*) two="$two,$c" ;; *) one="$one,$c" ;; esac
  done
  : > "$2.log"; : > "$2-slots.log"
  [ -z "$one" ] || boot "${one#,}" "$3" "$2.log" 1
  [ -z "$two" ] || boot "${two#,}" 200 "$2-slots.log" 2
}
# The cases named, or all that guest_cases.sh lists but the long no_return.
if [ -n "${2:-}" ]; then cases="$(tr ',' ' ' <<<"$2")"
else cases="$(sed -n 's/^all_cases="\(.*\)"$/\1/p' "$here/guest_cases.sh" | sed 's/ no_return//')"; fi
run "$cases" "$work/console" 300
pass=$(cat "$work/console.log" "$work/console-slots.log" | grep -c 'REALUSB CASE .*: PASS' || true)
failed=$(cat "$work/console.log" "$work/console-slots.log" | sed -n 's/.*REALUSB CASE \([a-z_]*\): FAIL.*/\1/p' | tr '\n' ' ')
# The guest is emulated: on a loaded machine one of its burns can end in a FAIL that is the
# emulation's (never a PASS). A failed case runs once more in a fresh guest and counts as
# passed only if it passes there; both outcomes stay in the output.
if [ -n "$failed" ]; then
  echo "realusb: running the failed cases once more in a fresh guest: $failed"
  run "$failed" "$work/console-again" 200
  again=$(cat "$work/console-again.log" "$work/console-again-slots.log" | grep -c 'REALUSB CASE .*: PASS' || true)
  still=$(cat "$work/console-again.log" "$work/console-again-slots.log" | grep -c 'REALUSB CASE .*: FAIL' || true)
  echo "$pass passed, then $again of the failed passed on their second run, $still failed twice"
  [ "$still" -eq 0 ] && [ "$again" -eq "$(wc -w <<<"$failed")" ]
  exit
fi
echo "$pass passed, 0 failed"
[ "$pass" -gt 0 ]
