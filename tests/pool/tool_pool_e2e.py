"""The native tool against a real line pool: a private PostgreSQL server
(pg_server.py), the bench daemon and the tool in hidden mode, one process per
device as on a line:
  1. --pool-init seeds the pool from the INI file (exit 0);
  2. a burn takes its number from the pool, not from the station's own
     StartNumber: PASS, the device's flash holds LN-0100, the pool has it
     written, the production record is in the table;
  3. a station whose RollingCode differs is refused naming it, nothing burned;
  4. the server stopped: a job with serial numbers FAILs before the boot
     switch, a job without them burns (PASS) and its record waits in the log;
  5. the server back: the next job sends the waiting record and its own,
     each once.
With WINE_RUNNER (scripts/wine-run.sh) the tool is the Windows build, run
under wine64 on an X display of its own (Xvfb), whose odbc32 reaches the
server through the host's unixODBC:
steps 1 and 2 only, one burn.
usage: tool_pool_e2e.py VARNOK_BURN VARNOK_BENCH VARNOK_FWGEN WORK [WINE_RUNNER]"""
import csv
import os
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pg_server  # noqa: E402

tool, bench, fwgen, work = sys.argv[1:5]
wine = os.path.abspath(sys.argv[5]) if len(sys.argv) > 5 else None
failures = []


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what)
    if not ok:
        failures.append(what)


for p in (tool, bench, fwgen):
    if not os.access(p, os.X_OK):
        sys.exit("missing program '%s' (build the linux preset first, and win64 for the wine run)" % p)
shutil.rmtree(work, ignore_errors=True)
os.makedirs(os.path.join(work, "tool", "Driver"))
os.makedirs(os.path.join(work, "tmp"))
os.environ["TMPDIR"] = os.path.join(work, "tmp")
folder = os.path.join(work, "tool")
program = "varnok-burn.exe" if wine else "varnok-burn"
shutil.copy(tool, os.path.join(folder, program))
open(os.path.join(folder, "QXVC64.sys"), "w").close()
with open(os.path.join(folder, "Driver", "varnok_rom.inf"), "w") as f:
    f.write('[Version]\r\nSignature="$Windows NT$"\r\n')
old = os.path.join(work, "old.bin")
subprocess.run([fwgen, "-o", old, "--vid", "1234", "--pid", "5678", "--version", "0102"], check=True,
               stdout=subprocess.DEVNULL)
subprocess.run([fwgen, "-o", os.path.join(folder, "new.bin"), "--vid", "1234", "--pid", "5678", "--version", "0200",
                "--bank2", "40000,30000,2"], check=True, stdout=subprocess.DEVNULL)
ini = os.path.join(folder, "varnok-burn.ini")


def write_ini(serial=True, rolling=1, start="0100"):
    with open(ini, "w", newline="") as f:
        f.write("[QXUPDATE_MAIN]\r\nVendorId=1234\r\nDeviceId=5678\r\nBurnfileName=new.bin\r\nAutoBurn=1\r\n"
                "FWBurn=1\r\nHiddenDlg=1\r\nSerialNumberBurn=%d\r\nSerialNumber=LN-\r\nStartNumber=%s\r\n"
                "RollingCode=%d\r\nHexConvert=10\r\nSerialPool=%s\r\n" % (1 if serial else 0, start, rolling,
                                                                          server.conn))


def run_tool(*args):
    if os.path.exists(os.path.join(folder, "UpdateResult.txt")):
        os.remove(os.path.join(folder, "UpdateResult.txt"))
    cmd = ["bash", wine, "./" + program] if wine else [os.path.join(folder, program)]
    p = subprocess.run(cmd + list(args), cwd=folder, stdin=subprocess.DEVNULL,
                       capture_output=True, text=True, timeout=300)
    return p.returncode, p.stdout + p.stderr


def result(key):
    try:
        with open(os.path.join(folder, "UpdateResult.txt"), encoding="utf-8", errors="replace") as f:
            for line in f.read().splitlines():
                if line.startswith("*" + key + "="):
                    return line.split("=", 1)[1]
    except FileNotFoundError:
        pass
    return ""


def flash_serial(dev):
    """The serial number in the device's serial-number record: a length byte, then UTF-16LE."""
    dump = os.path.join(work, "serial.bin")
    subprocess.run([bench, "flash-dump", dev, "0x673", "129", dump], check=True, stdout=subprocess.DEVNULL)
    with open(dump, "rb") as f:
        area = f.read()
    if not 2 <= area[0] <= 128:
        return ""
    return area[1:1 + area[0] - 2].decode("utf-16-le", errors="replace")


def finish():
    if failures:
        print("%d check(s) failed" % len(failures), file=sys.stderr)
        return 1
    print("all checks passed")
    return 0


def new_device():
    return subprocess.run([bench, "add", "--firmware", old, "--plug"], check=True, capture_output=True,
                          text=True).stdout.strip()


def status(dev):
    return subprocess.run([bench, "status", dev], capture_output=True, text=True).stdout


def private_display():
    """A virtual X display of this run's own (even a hidden dialog needs a window system under wine),
    and the wine prefix made ready for it: a wine session started headless before cannot show windows."""
    if not shutil.which("Xvfb"):
        raise SystemExit("FAIL: missing Xvfb (run scripts/setup.sh)")
    r, w = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "1024x768x24", "-nolisten", "tcp"],
                            pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(w)
    with os.fdopen(r) as f:
        number = f.readline().strip()
    if not number:
        xvfb.wait()
        raise SystemExit("FAIL: Xvfb did not start (scripts/setup.sh installs it)")
    os.environ["DISPLAY"] = ":" + number
    subprocess.run(["bash", os.path.join(os.path.dirname(wine), "wine-gui-setup.sh")], check=True)
    return xvfb


server = pg_server.Server()
daemon = None
xvfb = None
try:
    if wine:
        xvfb = private_display()
    addr = os.path.join(work, "addr")
    daemon = subprocess.Popen([bench, "serve", "--realtime", "--addr-file", addr],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(200):
        if os.path.exists(addr) and os.path.getsize(addr) > 0:
            break
        time.sleep(0.05)
    os.environ["VARNOK_BENCH"] = open(addr).read().strip()

    print("-- 1. --pool-init")
    write_ini()
    rc, out = run_tool("--pool-init")
    check(rc == 0, "--pool-init exit code %d (%s)" % (rc, out.strip()))
    check(server.psql("SELECT prefix || next_number FROM serial_pool").strip() == "LN-0100", "the pool starts at LN-0100")

    print("-- 2. a burn with the pool's number")
    # The station's own StartNumber is not where the number comes from.
    write_ini(start="0900")
    a = new_device()
    rc, out = run_tool()
    check(rc == 0 and result("RESULT") == "PASS",
          "PASS, exit code %d (%s)" % (rc, result("NOTE") or out.strip()[-400:]))
    check(flash_serial(a) == "LN-0100", "the device's flash holds LN-0100 (%r)" % flash_serial(a))
    check(server.psql("SELECT state FROM serial_number WHERE serial = 'LN-0100'").strip() == "written",
          "the pool has LN-0100 written")
    check(server.psql("SELECT serial || ' ' || result FROM production_record").strip() == "LN-0100 PASS",
          "the production record of LN-0100 is in the table")
    with open(ini) as f:
        check("StartNumber=0900" in f.read(), "the INI file's StartNumber stays")
    subprocess.run([bench, "unplug", a], stdout=subprocess.DEVNULL)
    if wine:
        raise SystemExit(finish())

    print("-- 3. a station whose RollingCode differs")
    write_ini(rolling=2)
    b = new_device()
    rc, out = run_tool()
    check(rc == 1 and "RollingCode" in result("NOTE"), "refused naming RollingCode (%d, %s)" % (rc, result("NOTE")))
    check("REV 0102" in status(b), "the device was not switched")
    subprocess.run([bench, "unplug", b], stdout=subprocess.DEVNULL)

    print("-- 4. the server away")
    server.stop()
    write_ini()
    c = new_device()
    rc, out = run_tool()
    check(rc == 1 and "cannot be reached" in result("NOTE"), "serial numbers on: FAIL (%d, %s)" % (rc, result("NOTE")))
    check("REV 0102" in status(c), "the device was not switched")
    subprocess.run([bench, "unplug", c], stdout=subprocess.DEVNULL)
    write_ini(serial=False)
    d = new_device()
    rc, out = run_tool()
    check(rc == 0 and result("RESULT") == "PASS", "serial numbers off: PASS (%d, %s)" % (rc, result("NOTE")))
    subprocess.run([bench, "unplug", d], stdout=subprocess.DEVNULL)

    print("-- 5. the server back")
    server.start()
    e = new_device()
    rc, out = run_tool()
    check(rc == 0, "PASS with the server back (%d, %s)" % (rc, result("NOTE")))
    with open(os.path.join(folder, "ProductionLog.csv"), encoding="utf-8", newline="") as f:
        jobs = len(list(csv.reader(f))) - 1
    rows = server.psql("SELECT count(*), count(DISTINCT job_id) FROM production_record").strip()
    check(rows == "%d|%d" % (jobs, jobs), "every line of the log is in the table once (%s for %d jobs)" % (rows, jobs))
    subprocess.run([bench, "unplug", e], stdout=subprocess.DEVNULL)
finally:
    if daemon:
        daemon.terminate()
        daemon.wait()
    if xvfb:
        xvfb.terminate()
        xvfb.wait()
    server.close()

sys.exit(finish())
