#!/usr/bin/env python3
"""Burn benchmark on the real-time bench (not a test).

Library rows: each case burns a 512 KB image with the device library over one
transport at one speed, once on the bench's manual clock (the floor the model
allows: bus time, erase time and the library's required pauses) and once on
the real-time clock (wall time, CPU share of the process, peak RSS).

Tool rows: the native tool in hidden mode burns a FAT image with serial
numbers on into a device of the bench daemon (real-time clock, other
process), from the switch to ROM-code mode to the result file; CPU share and
peak RSS are the tool's own.

usage: benchmark.py BUILD_DIR [--quick]
  --quick: only the full-speed driver cases and one tool run
"""
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time


def fields(line):
    return dict(kv.split("=", 1) for kv in line.split())


def library_case(build, kind, transport, speed, padding):
    prog = os.path.join(build, "varnok-burnbench")
    args = [prog, "--kind", kind, "--transport", transport, "--speed", speed, "--padding", str(padding)]
    floor = fields(subprocess.run(args + ["--clock", "manual"], check=True, capture_output=True,
                                  text=True).stdout)
    real = fields(subprocess.run(args + ["--clock", "realtime"], check=True, capture_output=True,
                                 text=True).stdout)
    model = float(floor["model_ms"])
    wall = float(real["wall_ms"])
    return {
        "case": f"lib {kind:5} pad {padding:2}% {transport:6} {speed}",
        "burned_kb": real["written_kb"],
        "wall_s": wall / 1000,
        "floor_s": model / 1000,
        "ratio": wall / model if model else float("nan"),
        "cpu_pct": float(real["cpu_pct"]),
        "rss_mb": int(real["rss_kb"]) / 1024,
        "result": real["result"],
    }


def vm_hwm_kb(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


INI = """[QXUPDATE_MAIN]
VendorId=1234
DeviceId=5678
BurnfileName=new.bin
AutoBurn=1
FWBurn=1
HiddenDlg=1
SerialNumberBurn=1
SerialNumber=VK-
StartNumber=0007
RollingCode=1
HexConvert=10
HexUppercase=1
DeviceChangeDelayMS=100
"""


def tool_case(build, speed, padding):
    bench = os.path.join(build, "src/bench/varnok-bench")
    tool = os.path.join(build, "src/station/varnok-burn")
    burnbench = os.path.join(build, "varnok-burnbench")
    work = tempfile.mkdtemp(prefix="varnok-benchmark.")
    env = dict(os.environ, TMPDIR=work)
    daemon = None
    try:
        shutil.copy(tool, work)
        open(os.path.join(work, "QXVC64.sys"), "wb").close()
        os.mkdir(os.path.join(work, "Driver"))
        with open(os.path.join(work, "Driver", "varnok_rom.inf"), "w") as f:
            f.write('[Version]\r\nSignature="$Windows NT$"\r\n')
        with open(os.path.join(work, "varnok-burn.ini"), "w") as f:
            f.write(INI.replace("\n", "\r\n"))
        # The same images as the library rows: old firmware in bank 1, the new one chooses bank 2.
        subprocess.run([burnbench, "--kind", "fat", "--clock", "manual", "--padding", str(padding),
                        "--write-image", os.path.join(work, "new.bin")], check=True, capture_output=True)
        subprocess.run([os.path.join(build, "src/bench/varnok-fwgen"), "-o", os.path.join(work, "old.bin"),
                        "--vid", "1234", "--pid", "5678", "--version", "0102"], check=True, capture_output=True)
        addr = os.path.join(work, "addr")
        daemon = subprocess.Popen([bench, "serve", "--realtime", "--addr-file", addr], env=env,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(200):
            if os.path.exists(addr) and os.path.getsize(addr):
                break
            time.sleep(0.05)
        env["VARNOK_BENCH"] = open(addr).read().strip()
        dev = subprocess.run([bench, "add", "--firmware", os.path.join(work, "old.bin"), "--speed", speed,
                              "--plug"], env=env, check=True, capture_output=True, text=True).stdout.strip()
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        start = time.monotonic()
        proc = subprocess.Popen(["./varnok-burn"], cwd=work, env=env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        # The tool's own high-water mark (ru_maxrss would include this script's).
        peak_kb = 0
        while proc.poll() is None:
            peak_kb = max(peak_kb, vm_hwm_kb(proc.pid))
            time.sleep(0.05)
        rc = proc.returncode
        wall = time.monotonic() - start
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
        result = open(os.path.join(work, "UpdateResult.txt"), errors="replace").read().strip()
        subprocess.run([bench, "remove", dev], env=env, capture_output=True)
        return {
            "case": f"tool fat   pad {padding:2}% driver {speed}",
            "burned_kb": "192",
            "wall_s": wall,
            "floor_s": float("nan"),
            "ratio": float("nan"),
            "cpu_pct": 100 * cpu / wall,
            "rss_mb": peak_kb / 1024,
            "result": f"exit {rc}, " + (" ".join(result.split()) if result else "no result file"),
        }
    finally:
        if daemon:
            subprocess.run([bench, "shutdown"], env=env, capture_output=True)
            daemon.wait(timeout=10)
        shutil.rmtree(work, ignore_errors=True)


def main():
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    build = sys.argv[1]
    quick = "--quick" in sys.argv[2:]
    rows = []
    speeds = ["full"] if quick else ["full", "high"]
    transports = ["driver"] if quick else ["driver", "winusb"]
    # A plain image full of code, and the typical FAT image: each code area ends in 40 % erased padding.
    for kind, padding in (("plain", 0), ("fat", 0), ("fat", 40)):
        for transport in transports:
            for speed in speeds:
                rows.append(library_case(build, kind, transport, speed, padding))
                print_row(rows[-1], header=len(rows) == 1)
    rows.append(tool_case(build, "full", 40))
    print_row(rows[-1])
    return 0


def print_row(r, header=False):
    if header:
        print(f"{'case':34} {'KB':>4} {'wall s':>8} {'floor s':>8} {'ratio':>6} {'CPU %':>6} {'RSS MB':>7}  result")
    print(f"{r['case']:34} {r['burned_kb']:>4} {r['wall_s']:8.2f} {r['floor_s']:8.2f} {r['ratio']:6.3f} "
          f"{r['cpu_pct']:6.2f} {r['rss_mb']:7.1f}  {r['result']}", flush=True)


if __name__ == "__main__":
    sys.exit(main())
