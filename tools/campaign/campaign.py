#!/usr/bin/env python3
"""End-to-end fault campaign: many burns of the native tool in hidden mode
against bench daemons, each burn with one seeded fault, each device checked
from its flash afterwards.

Every burn takes a fresh device with a FAT header and two banks (bank 1 or
bank 2 current, counters drawn, sometimes a serial record of its own) and one
fault of the kinds the bench offers. After the run the fault is cleared, the
device re-plugged and its flash dumped; the campaign then checks:

  bricked          the device does not come up in normal mode, or runs a bank
                   whose bytes are neither the old firmware nor the new one
  false PASS       PASS (or exit code 0) although the new firmware, its
                   counter, or the serial record are not exactly right
  duplicate serial one serial number on two devices of the campaign
  hang             a run that did not end within --timeout and was killed
  crash            a run ended by a signal, an exit code other than 0 after
                   PASS, or a sanitizer report in the tool's output
  unnoted skip     a "StartNumber" that moved past a number no device holds
                   and the ledger did not retire ("unknown", the note naming it)
  ledger mismatch  SerialLedger.csv says "written" for a number the device
                   does not hold, or "not written" for one it holds (in part)
  stray write      bytes outside the target bank changed (the serial bytes
                   only after a PASS)

A number the tool retires moves "StartNumber" on by itself; one it retires
with a note asking for a new "StartNumber" is skipped by the campaign as an
operator would: "StartNumber" is set one on. A FAIL whose note says that the
firmware was burned (the device holds no serial number) must have burned it.

Workers run in parallel, each with its own bench daemon, station folder
(tool, INI file, ledger) and TMPDIR; the burns are drawn from --seed and their
index alone, so a burn repeats with --only INDEX whatever ran before it.

Prints one line of counts at the end; exit code 1 when any of bricked, false
PASS, duplicate serials, hangs, unnoted skips, ledger mismatches or stray
writes is not zero, 2 on a bad command line or a bench that cannot be set up.
"""
import argparse
import csv
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import threading
import time

FAULT_KINDS = (
    "unplug-at-transfer",  # the Nth transfer finds the device gone
    "unplug-after-ms",     # the device leaves the bus N ms after the fault is set
    "fail-at-transfer",    # the Nth transfer fails
    "fail-prob",           # transfers fail at random
    "timeout-prob",        # transfers go unanswered at random (5 s each)
    "short-read-prob",     # reads return fewer bytes
    "bit-flip-prob",       # flash reads return one flipped bit
    "writes-ignored",      # programming reports success, programs nothing
    "partial-write",       # each program request programs only its first K bytes
    "stuck",               # flash cells that won't program
    "erase-factor",        # slow erase
    "erase-never-ends",    # the erase status stays busy
    "no-return",           # the device never comes back from the boot switch
    "switch-ignored",      # the boot switch is acknowledged, nothing happens
)
# Rough seconds of a run by kind where it is not about 7 s: most of these end
# only at one of the tool's own bounds (the 2-minute ROM-code recovery, the
# erase poll limit, the 30 s boot switch). Longest first keeps the workers
# busy to the end.
SLOW_KINDS = {"no-return": 128, "unplug-after-ms": 90, "erase-never-ends": 70, "switch-ignored": 31,
              "erase-factor": 15, "timeout-prob": 12, "unplug-at-transfer": 10}

VID, PID = 0x1234, 0x5678
OLD_VERSION, OLD_OTHER_VERSION = 0x0102, 0x0101
NEW_VERSION, NEW_OTHER_VERSION = 0x0202, 0x0201
BANK1_START, BANK2_START = 0x10000, 0x12000
REGIONS = ("--region3", "11,20000,1000", "--region4", "12,21000,1000")
FLASH_SIZE = 0x80000     # the whole flash is dumped and compared
COUNTER_OFFSET = 0xFF0
RECORD_ADDRESS = 0x673
RECORD_AREA = 129        # the length byte and at most 128 bytes
MARK_ADDRESS, MARK_VALUE = 2, 0x5A
FLAGS_ADDRESS, FLAGS_CLEAR = 0x14, 0x20
PREFIX = "VK-"
OLD_PREFIX = "OS-"
SERIAL_BYTES = {MARK_ADDRESS, FLAGS_ADDRESS} | set(range(RECORD_ADDRESS, RECORD_ADDRESS + RECORD_AREA))
COUNT_KEYS = ("bricked", "false_pass", "duplicate_serials", "hangs", "crashes", "unnoted_skips", "ledger_mismatch",
              "stray_writes")


class SetupError(Exception):
    pass


def newest_bank(c1, c2):
    """The device's newest-bank rule: 1, 2 or 0 (none)."""
    v1, v2 = 1 <= c1 <= 0xFE, 1 <= c2 <= 0xFE
    if v1 and v2:
        if c1 == 1 and c2 == 0xFE:
            return 1
        if c2 == 1 and c1 == 0xFE:
            return 2
        return 1 if c1 > c2 else 2 if c2 > c1 else 0
    return 1 if v1 else 2 if v2 else 0


def next_counter(c):
    return 1 if c == 0xFE else c + 1


def serial_record(text):
    data = text.encode("utf-16-le") + b"\0\0"
    return bytes([len(data)]) + data


def classify_area(area, record):
    """As the tool judges a record area: held, erased, partial or foreign."""
    if area[:len(record)] == record:
        return "held"
    if all(b == 0xFF for b in area):
        return "erased"
    for i, b in enumerate(area):
        want = record[i] if i < len(record) else 0xFF
        if b & want != want:
            return "foreign"
    return "partial"


def decode_serial(area):
    """The serial text a record area holds, or None."""
    n = area[0]
    if n < 2 or n > 128 or n % 2 or area[n - 1] or area[n]:
        return None
    try:
        text = bytes(area[1:n - 1]).decode("utf-16-le")
    except UnicodeDecodeError:
        return None
    return text if text and "\0" not in text else None


def read_ini_value(path, key):
    with open(path, "rb") as f:
        for raw in f.read().decode("latin-1").splitlines():
            k, sep, v = raw.partition("=")
            if sep and k.strip().lower() == key.lower():
                return v.strip()
    return None


def set_ini_value(path, key, value):
    with open(path, "rb") as f:
        lines = f.read().decode("latin-1").split("\r\n")
    for i, raw in enumerate(lines):
        k, sep, _ = raw.partition("=")
        if sep and k.strip().lower() == key.lower():
            lines[i] = f"{key}={value}"
    with open(path, "wb") as f:
        f.write("\r\n".join(lines).encode("latin-1"))


def read_result(path):
    if not os.path.exists(path):
        return None, None
    with open(path, "rb") as f:
        text = f.read().decode("utf-8", "replace")
    result = note = None
    for line in text.splitlines():
        if line.startswith("*RESULT="):
            result = line[len("*RESULT="):].strip()
        elif line.startswith("*NOTE="):
            note = line[len("*NOTE="):].strip()
    return result, note


def read_ledger(path):
    if not os.path.exists(path):
        return []
    with open(path, newline="", encoding="utf-8", errors="replace") as f:
        rows = list(csv.reader(f))
    return [r for r in rows[1:] if len(r) >= 6]


def log_uniform(rng, low, high):
    return low * (high / low) ** rng.random()


class Calibration:
    """Transfers and milliseconds of a fault-free burn, without and with a
    serial record already on the device (the unplug and failure points are
    spread over them)."""

    def __init__(self, transfers=(0, 0), millis=(0, 0)):
        self.transfers = list(transfers)
        self.millis = list(millis)

    def text(self):
        return f"{self.transfers[0]},{self.millis[0]},{self.transfers[1]},{self.millis[1]}"

    @staticmethod
    def parse(text):
        t0, m0, t1, m1 = (int(x) for x in text.split(","))
        return Calibration((t0, t1), (m0, m1))


def plan_burn(seed, index, calibration, kinds, bank_size):
    """Device state and fault of one burn, from the seed and the index only."""
    rng = random.Random(f"varnok-campaign/{seed}/{index}")
    current = rng.choice((1, 2))
    counter = rng.randint(1, 0xFE)
    other = rng.choices((0xFE if counter == 1 else counter - 1, 0xFF, 0x00), (6, 3, 1))[0]
    old_serial = f"{OLD_PREFIX}{index:06d}" if rng.random() < 0.25 else None
    speed = rng.choice(("full", "high"))
    state = {"current": current, "counter": counter, "other": other, "old_serial": old_serial, "speed": speed}

    kind = kinds[rng.randrange(len(kinds))]
    cal = 1 if old_serial else 0
    transfers = max(calibration.transfers[cal], 1)
    millis = max(calibration.millis[cal], 1)
    target = BANK2_START if current == 1 else BANK1_START
    fault = ["--seed", str(rng.randrange(1, 2**31))]
    if kind == "unplug-at-transfer":
        fault += ["--unplug-at-transfer", str(rng.randint(1, transfers))]
    elif kind == "unplug-after-ms":
        fault += ["--unplug-after-ms", str(rng.randint(1, millis))]
    elif kind == "fail-at-transfer":
        fault += ["--fail-at-transfer", str(rng.randint(1, transfers))]
    elif kind == "fail-prob":
        fault += ["--fail-prob", f"{log_uniform(rng, 2e-4, 2e-2):.6f}"]
    elif kind == "timeout-prob":
        fault += ["--timeout-prob", f"{log_uniform(rng, 2e-4, 4e-3):.6f}"]
    elif kind == "short-read-prob":
        fault += ["--short-read-prob", f"{log_uniform(rng, 2e-4, 5e-2):.6f}"]
    elif kind == "bit-flip-prob":
        fault += ["--bit-flip-prob", f"{log_uniform(rng, 2e-4, 5e-2):.6f}"]
    elif kind == "writes-ignored":
        fault += ["--writes-ignored"]
    elif kind == "partial-write":
        fault += ["--partial-write", str(rng.randint(1, 63))]
    elif kind == "stuck":
        for _ in range(rng.randint(1, 3)):
            where = rng.choices(("bank", "counter", "record", "serial-bytes", "elsewhere"), (5, 2, 2, 1, 1))[0]
            if where == "bank":
                address = target + rng.randrange(bank_size)
            elif where == "counter":
                address = target + COUNTER_OFFSET
            elif where == "record":
                address = RECORD_ADDRESS + rng.randrange(1 + 2 * (len(PREFIX) + 6 + 1))
            elif where == "serial-bytes":
                address = rng.choice((MARK_ADDRESS, FLAGS_ADDRESS))
            else:
                address = rng.choice((0x800, 0x810, BANK1_START if current == 1 else BANK2_START)) + rng.randrange(16)
            fault += ["--stuck", hex(address)]
    elif kind == "erase-factor":
        fault += ["--erase-factor", f"{log_uniform(rng, 1.5, 300):.2f}"]
    elif kind == "erase-never-ends":
        fault += ["--erase-never-ends"]
    elif kind == "no-return":
        fault += ["--no-return"]
    elif kind == "switch-ignored":
        fault += ["--switch-ignored"]
    return {"index": index, "state": state, "kind": kind, "fault": fault}


class Campaign:
    def __init__(self, args):
        self.args = args
        self.lock = threading.Lock()
        self.bank_size = args.bank_size
        self.serials = {}  # serial text -> burn index of the device holding it, calibration included
        self.reset()
        self.records = open(os.path.join(args.work, "burns.jsonl"), "w")
        self.stop = threading.Event()
        self.make_image()

    def reset(self):
        self.counts = {k: 0 for k in COUNT_KEYS}
        self.kind_counts = {k: 0 for k in self.args.kinds}
        self.outcomes = {"PASS": 0, "FAIL": 0, "none": 0}
        self.pass_sn_note = 0
        self.noted_skips = 0
        self.done = 0

    # ---- images ----
    def fwgen(self, path, versions, counters, serial=None):
        cmd = [self.args.fwgen, "-o", path, "--vid", f"{VID:04X}", "--pid", f"{PID:04X}",
               "--bank1", f"{BANK1_START:X},{self.bank_size:X},{counters[0]:X}",
               "--bank2", f"{BANK2_START:X},{self.bank_size:X},{counters[1]:X}",
               "--bank1-version", f"{versions[0]:04X}", "--bank2-version", f"{versions[1]:04X}", *REGIONS]
        if serial:
            cmd += ["--serial", serial]
        r = subprocess.run(cmd, capture_output=True, text=True)
        if r.returncode != 0:
            raise SetupError(f"varnok-fwgen failed: {r.stderr.strip()}")
        with open(path, "rb") as f:
            data = bytearray(f.read())
        return data + b"\xff" * max(0, FLASH_SIZE - len(data))

    def make_image(self):
        """The image burned by every worker: bank 2 is chosen (counter 2 over 1).
        Its code bytes are scrambled so that they differ from every device's,
        and the last quarter of each bank is erased padding, as in a typical
        image (the device's banks hold code there, so only an erase clears it)."""
        path = os.path.join(self.args.work, "new.bin")
        data = self.fwgen(path, (NEW_OTHER_VERSION, NEW_VERSION), (1, 2))
        size = os.path.getsize(path)
        rng = random.Random(f"varnok-campaign-image/{self.args.seed}")
        for start in (BANK1_START, BANK2_START):
            n1 = int.from_bytes(data[start + 0x0B:start + 0x0D], "big")
            n2 = int.from_bytes(data[start + 0x0D:start + 0x0F], "big")
            keep = set(range(start + 0x0B, start + 0x0F)) | set(range(start + n1 + n2 - 13, start + n1 + n2))
            keep.add(start + COUNTER_OFFSET)
            padding = start + self.bank_size * 3 // 4
            for a in range(start, start + self.bank_size):
                if a not in keep:
                    data[a] = 0xFF if a >= padding else data[a] ^ rng.randrange(1, 256)
        with open(path, "wb") as f:
            f.write(data[:size])
        self.image = bytes(data)
        self.image_path = path

    def expected_bank(self, counter):
        bank = bytearray(self.image[BANK2_START:BANK2_START + self.bank_size])
        bank[COUNTER_OFFSET] = next_counter(counter)
        return bytes(bank)

    # ---- reporting ----
    def count(self, key, n=1):
        with self.lock:
            self.counts[key] += n

    def finish_burn(self, record):
        with self.lock:
            self.done += 1
            self.records.write(json.dumps(record) + "\n")
            self.records.flush()
            if self.args.verbose or record["defects"]:
                fl = ",".join(sorted({d.split(":")[0] for d in record["defects"]})) or "ok"
                print(f"burn {record['index']:5d} w{record['worker']} {record['kind']:18s} "
                      f"{record['result'] or '-':4s} rc={record['rc']} {record['seconds']:6.1f}s {fl}", flush=True)

    def summary(self, wall):
        t = os.times()
        cpu = t.user + t.system + t.children_user + t.children_system
        kinds = " ".join(f"{k}={v}" for k, v in self.kind_counts.items())
        c = self.counts
        return (f"campaign: burns={self.done} seed={self.args.seed} [{kinds}] pass={self.outcomes['PASS']} "
                f"fail={self.outcomes['FAIL']} no_result={self.outcomes['none']} fail_firmware_only={self.pass_sn_note} "
                f"noted_skips={self.noted_skips} bricked={c['bricked']} false_pass={c['false_pass']} "
                f"duplicate_serials={c['duplicate_serials']} hangs={c['hangs']} crashes={c['crashes']} "
                f"unnoted_skips={c['unnoted_skips']} "
                f"ledger_mismatch={c['ledger_mismatch']} stray_writes={c['stray_writes']} wall={wall:.0f}s "
                f"cpu={cpu:.0f}s")


class Worker:
    """One bench daemon and one station folder: a production line."""

    def __init__(self, campaign, number):
        self.c = campaign
        self.args = campaign.args
        self.number = number
        self.dir = os.path.join(self.args.work, f"w{number}")
        self.station = os.path.join(self.dir, "station")
        self.tmp = os.path.join(self.dir, "tmp")
        self.ini = os.path.join(self.station, "varnok-burn.ini")
        self.ledger = os.path.join(self.station, "SerialLedger.csv")
        self.result_path = os.path.join(self.station, "UpdateResult.txt")
        self.daemon = None
        self.addr = None

    def setup(self, start_number):
        shutil.rmtree(self.dir, ignore_errors=True)
        os.makedirs(os.path.join(self.station, "Driver"))
        os.makedirs(self.tmp)
        tool = os.path.join(self.station, "varnok-burn")
        try:
            os.link(self.args.tool, tool)  # the tool finds its files beside the path it was started by
        except OSError:
            shutil.copy2(self.args.tool, tool)
        shutil.copy2(self.c.image_path, os.path.join(self.station, "new.bin"))
        open(os.path.join(self.station, "QXVC64.sys"), "wb").close()
        with open(os.path.join(self.station, "Driver", "varnok_rom.inf"), "wb") as f:
            f.write(b'[Version]\r\nSignature="$Windows NT$"\r\n')
        lines = ["[QXUPDATE_MAIN]", f"VendorId={VID:04X}", f"DeviceId={PID:04X}", "BurnfileName=new.bin",
                 "AutoBurn=1", "FWBurn=1", "HiddenDlg=1", "SerialNumberBurn=1", f"SerialNumber={PREFIX}",
                 f"StartNumber={start_number}", "RollingCode=1", "HexConvert=10", "HexUppercase=1",
                 f"DeviceChangeDelayMS={self.args.change_delay}", ""]
        with open(self.ini, "wb") as f:
            f.write("\r\n".join(lines).encode("ascii"))
        addr_file = os.path.join(self.dir, "addr")
        self.serve_log = open(os.path.join(self.dir, "serve.log"), "w")
        self.daemon = subprocess.Popen([self.args.bench, "serve", "--realtime", "--addr-file", addr_file],
                                       stdout=self.serve_log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        for _ in range(200):
            if os.path.exists(addr_file) and os.path.getsize(addr_file) > 0:
                break
            if self.daemon.poll() is not None:
                break
            time.sleep(0.05)
        if not (os.path.exists(addr_file) and os.path.getsize(addr_file) > 0):
            raise SetupError(f"the bench daemon of worker {self.number} did not start (see {self.dir}/serve.log)")
        with open(addr_file) as f:
            self.addr = f.read().strip()

    def close(self):
        if self.daemon is None:
            return
        if self.daemon.poll() is None:
            subprocess.run([self.args.bench, "shutdown"], env=self.bench_env(), capture_output=True, timeout=30)
            try:
                self.daemon.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.daemon.kill()
                self.daemon.wait()
        self.serve_log.close()

    def bench_env(self):
        # The token goes in the environment: a command line is readable by every local user.
        return dict(os.environ, VARNOK_BENCH=self.addr)

    def bench(self, *argv, check=True):
        r = subprocess.run([self.args.bench, *argv], env=self.bench_env(), capture_output=True, text=True,
                           timeout=60)
        if check and r.returncode != 0:
            raise SetupError(f"varnok-bench {' '.join(argv)}: exit {r.returncode}: {r.stderr.strip()}")
        return r.stdout

    def run_tool(self, log_path):
        """The tool in hidden mode; a run that outlives the timeout is killed."""
        env = dict(os.environ, TMPDIR=self.tmp, VARNOK_BENCH=self.addr)
        env.pop("VARNOK_DEBUG", None)
        with open(log_path, "wb") as log:
            start = time.monotonic()
            p = subprocess.Popen(["./varnok-burn"], cwd=self.station, env=env, stdin=subprocess.DEVNULL,
                                 stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
            try:
                rc = p.wait(timeout=self.args.timeout)
                hang = False
            except subprocess.TimeoutExpired:
                os.killpg(p.pid, signal.SIGKILL)
                rc = p.wait()
                hang = True
        return rc, hang, time.monotonic() - start

    def burn(self, plan):
        """One burn and its checks; returns the record of the burn."""
        args, c = self.args, self.c
        st = plan["state"]
        burn_dir = os.path.join(self.dir, "burn")
        shutil.rmtree(burn_dir, ignore_errors=True)
        os.makedirs(burn_dir)
        cur, counter, other = st["current"], st["counter"], st["other"]
        counters = (counter, other) if cur == 1 else (other, counter)
        versions = (OLD_VERSION, OLD_OTHER_VERSION) if cur == 1 else (OLD_OTHER_VERSION, OLD_VERSION)
        dev_path = os.path.join(burn_dir, "device.bin")
        original = c.fwgen(dev_path, versions, counters, st["old_serial"])
        cur_start = BANK1_START if cur == 1 else BANK2_START
        target = BANK2_START if cur == 1 else BANK1_START
        size = c.bank_size

        start_number = read_ini_value(self.ini, "StartNumber")
        serial = PREFIX + start_number
        record = serial_record(serial)
        ledger_before = len(read_ledger(self.ledger))
        if os.path.exists(self.result_path):
            os.remove(self.result_path)

        dev = self.bench("add", "--firmware", dev_path, "--speed", st["speed"], "--plug").strip()
        if plan["fault"]:
            self.bench("fault", dev, *plan["fault"])
        rc, hang, seconds = self.run_tool(os.path.join(burn_dir, "tool.log"))
        if not hang and rc in (3, 4, 5):
            with open(os.path.join(burn_dir, "tool.log"), errors="replace") as f:
                raise SetupError(f"the tool ended with exit code {rc} (another instance, configuration, bench): "
                                 f"{f.read()[-500:]}")
        transfers = json.loads(self.bench("status", dev, "--json")).get("transfers", 0)
        self.bench("fault", dev, "clear")
        self.bench("unplug", dev, check=False)
        self.bench("plug", dev)
        status = json.loads(self.bench("status", dev, "--json"))
        dump_path = os.path.join(burn_dir, "flash.bin")
        self.bench("flash-dump", dev, "0", str(FLASH_SIZE), dump_path)
        with open(dump_path, "rb") as f:
            flash = f.read()
        self.bench("remove", dev)

        result, note = read_result(self.result_path)
        note = note or ""
        after = read_ini_value(self.ini, "StartNumber")
        ledger = read_ledger(self.ledger)[ledger_before:]
        mine = [r for r in ledger if r[1].lower() == serial.lower()]
        ledger_outcome = mine[-1][5] if mine else None

        defects = []
        new_bank = c.expected_bank(counter)
        old_bank = original[cur_start:cur_start + size]
        boots = status.get("present") and status.get("mode") == "normal"
        reason = status.get("bootReason", "")
        booted = 1 if "bank 1" in reason else 2 if "bank 2" in reason else 0
        booted_start = BANK1_START if booted == 1 else BANK2_START if booted == 2 else None
        runs_new = False
        if not boots:
            defects.append(f"bricked: after the re-plug: {status.get('mode')} mode, present={status.get('present')}, "
                           f"{reason}")
        elif booted_start == cur_start:
            if flash[cur_start:cur_start + size] != old_bank or int(status.get("revision", "0"), 16) != OLD_VERSION:
                defects.append(f"bricked: runs the old bank {booted}, which no longer holds the old firmware")
        elif booted_start == target:
            runs_new = flash[target:target + size] == new_bank
            if not runs_new:
                diff = first_difference(flash[target:target + size], new_bank)
                defects.append(f"bricked: runs bank {booted}, which holds neither firmware "
                               f"(first difference at 0x{target + diff:X})")
        else:
            defects.append(f"bricked: boots something else: {reason}")

        area = flash[RECORD_ADDRESS:RECORD_ADDRESS + RECORD_AREA]
        old_area = original[RECORD_ADDRESS:RECORD_ADDRESS + RECORD_AREA]
        state_of_area = classify_area(area, record)
        holds_new = state_of_area == "held"
        serial_bytes_changed = any(flash[a] != original[a] for a in SERIAL_BYTES)

        # The serial bytes change only after the firmware burned (or a run cut off there).
        firmware_burned = result == "FAIL" and note.startswith("The firmware was burned")
        serial_ok = result == "PASS" or hang or firmware_burned
        stray = []
        for lo, hi in ((0, target), (target + size, FLASH_SIZE)):
            if flash[lo:hi] != original[lo:hi]:
                stray += [a for a in range(lo, hi) if flash[a] != original[a] and not (serial_ok and a in SERIAL_BYTES)]
        if stray:
            defects.append(f"stray_writes: {len(stray)} byte(s) outside bank {1 if target == BANK1_START else 2}, "
                           f"first at 0x{stray[0]:X}")

        sn_noted = False
        if result == "PASS" or rc == 0:
            why = []
            if rc != 0 or result != "PASS":
                why.append(f"exit code {rc} with *RESULT={result}")
            if not runs_new:
                why.append("the device does not run the new firmware from its target bank")
            if boots and int(status.get("revision", "0"), 16) != NEW_VERSION:
                why.append(f"firmware {status.get('revision')} after the re-plug")
            if st["old_serial"]:
                if serial_bytes_changed:
                    why.append("the device's own serial record (or bytes 2 and 0x14) changed")
            elif not holds_new or any(b != 0xFF for b in area[len(record):]) \
                    or flash[MARK_ADDRESS] != MARK_VALUE \
                    or flash[FLAGS_ADDRESS] != original[FLAGS_ADDRESS] & ~FLAGS_CLEAR & 0xFF:
                # With serial numbers on, a PASS needs the number on the device.
                why.append(f"serial record not as burned ({state_of_area})")
            if why:
                defects.append("false_pass: " + "; ".join(why))
        if firmware_burned:
            sn_noted = True  # FAIL: the firmware burned, the note says the number is not (confirmed) on the device
            if not runs_new:
                defects.append("false_pass: the note says the firmware was burned, the device does not run it")
            if holds_new and "retired" not in note:
                defects.append(f"ledger_mismatch: the note says {serial} was not written, the device holds it")

        # The ledger against the device.
        if ledger_outcome == "written" and not holds_new:
            defects.append(f"ledger_mismatch: {serial} 'written' but the device's record area is {state_of_area}")
        if ledger_outcome == "not written" and state_of_area in ("held", "partial") and area != old_area:
            defects.append(f"ledger_mismatch: {serial} 'not written' but the device holds it ({state_of_area})")
        if holds_new and ledger_outcome not in ("written", "unknown", "pending"):
            defects.append(f"ledger_mismatch: the device holds {serial}, the ledger says {ledger_outcome}")

        # "StartNumber": one on exactly when the number is on the device.
        x = int(start_number)
        retired = ledger_outcome in ("written", "unknown", "pending")
        bump = False
        noted_skip = False
        if after != start_number:
            if after is None or not after.isdigit() or int(after) != x + 1:
                defects.append(f"unnoted_skips: StartNumber {start_number} -> {after}")
            elif not holds_new and not (ledger_outcome == "unknown" and serial in note):
                defects.append(f"unnoted_skips: StartNumber {start_number} -> {after}, but no device holds {serial}")
            elif not holds_new:
                noted_skip = True  # retired, and "StartNumber" moved past it
        elif holds_new or retired:
            # Not advanced although the number is used: the note must say so; the operator sets the next one.
            bump = True
            if holds_new and "StartNumber" not in note:
                defects.append(f"unnoted_skips: {serial} is on the device, StartNumber stays {start_number} "
                               f"without a note")
            elif not holds_new:
                noted_skip = True
                if not hang and serial not in note:
                    defects.append(f"unnoted_skips: {serial} retired ({ledger_outcome}) without a note naming it")
        if bump:
            set_ini_value(self.ini, "StartNumber", f"{x + 1:0{len(start_number)}d}")

        # No serial number on two devices.
        held = decode_serial(area)
        with c.lock:
            if held is not None:
                if held in c.serials:
                    defects.append(f"duplicate_serials: {held} also on the device of burn {c.serials[held]}")
                else:
                    c.serials[held] = plan["index"]
            c.kind_counts[plan["kind"]] = c.kind_counts.get(plan["kind"], 0) + 1
            c.outcomes[result if result in ("PASS", "FAIL") else "none"] += 1
            c.pass_sn_note += 1 if sn_noted else 0
            c.noted_skips += 1 if noted_skip else 0
        if hang:
            defects.append(f"hangs: the run did not end within {args.timeout} s and was killed")
        elif rc < 0 or rc >= 128:
            defects.append(f"crashes: the run ended with {'signal ' + str(-rc) if rc < 0 else 'exit code ' + str(rc)}")
        elif rc != 0 and result == "PASS":
            defects.append(f"crashes: exit code {rc} after the run recorded PASS")
        with open(os.path.join(burn_dir, "tool.log"), "rb") as f:
            log = f.read().decode("utf-8", "replace")
        if "Sanitizer" in log or "runtime error:" in log:
            defects.append("crashes: a sanitizer report in the tool's output")

        for key in {d.split(":")[0] for d in defects}:
            c.count(key)
        verdict = ("hang" if hang else "no result" if result is None else
                   "pass, serial number noted" if sn_noted else result.lower())
        out = {"index": plan["index"], "worker": self.number, "kind": plan["kind"], "fault": plan["fault"],
               "verdict": verdict, "noted_skip": noted_skip,
               "state": st, "rc": rc, "result": result, "note": note, "seconds": round(seconds, 2),
               "transfers": transfers, "start_number": start_number, "start_number_after": after,
               "ledger": ledger_outcome, "record_area": state_of_area, "device_serial": held,
               "boot": reason, "defects": defects}
        if defects:
            self.keep_defect(plan, out, burn_dir)
        return out

    def keep_defect(self, plan, out, burn_dir):
        args = self.args
        keep = os.path.join(args.work, "defects", f"burn-{plan['index']:05d}")
        shutil.rmtree(keep, ignore_errors=True)
        shutil.copytree(burn_dir, keep)
        for name in ("UpdateResult.txt", "SerialLedger.csv", "varnok-burn.ini", "ProductionLog.csv"):
            p = os.path.join(self.station, name)
            if os.path.exists(p):
                shutil.copy2(p, keep)
        with open(os.path.join(keep, "burn.json"), "w") as f:
            json.dump(out, f, indent=1)
        script = os.path.abspath(sys.argv[0])
        repro = (f"python3 {script} --tool {args.tool} --bench {args.bench} --fwgen {args.fwgen} "
                 f"--seed {args.seed} --only {plan['index']} --calibration {self.c.calibration.text()} "
                 f"--start-number {out['start_number']} --bank-size {args.bank_size:X} "
                 f"--change-delay {args.change_delay} --work {args.work}-repro-{plan['index']}")
        with self.c.lock:
            print(f"DEFECT burn {plan['index']} (seed {args.seed}): {plan['kind']} {' '.join(plan['fault'])}\n"
                  f"  device: bank {out['state']['current']} current (counter {out['state']['counter']}, other "
                  f"{out['state']['other']}), own serial {out['state']['old_serial']}, {out['state']['speed']} speed\n"
                  f"  run: exit {out['rc']}, *RESULT={out['result']}, *NOTE={out['note']}\n"
                  f"  after: boot {out['boot']!r}, record area {out['record_area']} ({out['device_serial']}), "
                  f"ledger {out['ledger']}, StartNumber {out['start_number']} -> {out['start_number_after']}\n"
                  + "".join(f"  {d}\n" for d in out["defects"]) +
                  f"  kept in {keep}\n  repeat: {repro}", file=sys.stderr, flush=True)


def first_difference(a, b):
    for i, (x, y) in enumerate(zip(a, b)):
        if x != y:
            return i
    return min(len(a), len(b))


def calibrate(campaign, workers):
    """Fault-free burns without and with a serial record of the device's own:
    they must pass; their transfers and duration bound the fault draws."""
    cal = Calibration()
    outs = [None, None]

    def one(i, worker):
        plan = {"index": -1 - i, "kind": "none", "fault": [],
                "state": {"current": 1 + i, "counter": 5, "other": 4, "old_serial": f"{OLD_PREFIX}CAL" if i else None,
                          "speed": "full"}}
        try:
            outs[i] = worker.burn(plan)
        except (SetupError, subprocess.TimeoutExpired, OSError, ValueError) as e:
            outs[i] = e

    threads = [threading.Thread(target=one, args=(i, workers[i % len(workers)])) for i in range(2)]
    for t in threads:
        t.start()
        if len(workers) == 1:
            t.join()
    for t in threads:
        t.join()
    for i, out in enumerate(outs):
        if not isinstance(out, dict):
            raise SetupError(f"the fault-free burn did not run: {out}")
        campaign.finish_burn(out)
        if out["result"] != "PASS" or out["defects"]:
            raise SetupError(f"the fault-free burn did not pass ({out['result']}: {out['note']})")
        cal.transfers[i] = out["transfers"]
        cal.millis[i] = int(out["seconds"] * 1000)
    return cal


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    build = os.path.normpath(os.path.join(here, "..", "..", "build", "linux", "src"))
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--tool", default=os.path.join(build, "station", "varnok-burn"))
    ap.add_argument("--bench", default=os.path.join(build, "bench", "varnok-bench"))
    ap.add_argument("--fwgen", default=os.path.join(build, "bench", "varnok-fwgen"))
    ap.add_argument("--work", default="/tmp/varnok-campaign", help="folder for stations, logs and defects")
    ap.add_argument("--burns", type=int, default=30)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--workers", type=int, default=4, help="parallel stations, each with its own bench daemon")
    ap.add_argument("--timeout", type=float, default=300, help="seconds before a run counts as a hang")
    ap.add_argument("--kinds", default=",".join(FAULT_KINDS), help="fault kinds to draw from (comma list)")
    ap.add_argument("--exclude", default="", help="fault kinds not to draw (comma list)")
    ap.add_argument("--bank-size", type=lambda s: int(s, 16), default=0x2000, help="bank size, hex (> FF0)")
    ap.add_argument("--change-delay", type=int, default=0, help="DeviceChangeDelayMS of the stations")
    ap.add_argument("--only", type=int, help="run this one burn of the seed (needs --calibration)")
    ap.add_argument("--calibration", help="T0,MS0,T1,MS1 of the fault-free burns (printed with each defect)")
    ap.add_argument("--fault", help="with --only: these fault options instead of the drawn ones")
    ap.add_argument("--start-number", default=None, help="StartNumber of the first station (6 digits)")
    ap.add_argument("--verbose", action="store_true", help="one line per burn")
    args = ap.parse_args()

    kinds = [k for k in args.kinds.split(",") if k]
    excluded = {k for k in args.exclude.split(",") if k}
    unknown = [k for k in kinds + sorted(excluded) if k not in FAULT_KINDS]
    if unknown:
        ap.error(f"unknown fault kind(s) {', '.join(unknown)}; kinds: {', '.join(FAULT_KINDS)}")
    args.kinds = [k for k in kinds if k not in excluded]
    if not args.kinds:
        ap.error("no fault kind left to draw")
    if args.bank_size <= COUNTER_OFFSET or BANK1_START + args.bank_size > BANK2_START:
        ap.error(f"--bank-size must lie above FF0 and at most {BANK2_START - BANK1_START:X}")
    if args.only is not None and not args.calibration:
        ap.error("--only needs --calibration")
    if args.fault is not None and args.only is None:
        ap.error("--fault needs --only")
    for p in (args.tool, args.bench, args.fwgen):
        if not os.access(p, os.X_OK):
            ap.error(f"missing program {p}")
    args.work = os.path.abspath(args.work)
    shutil.rmtree(args.work, ignore_errors=True)
    os.makedirs(args.work)

    started = time.monotonic()
    campaign = Campaign(args)
    workers = []
    try:
        count = 1 if args.only is not None else max(1, min(args.workers, args.burns))
        for n in range(count):
            w = Worker(campaign, n)
            workers.append(w)
            first = args.start_number if n == 0 and args.start_number else f"{n + 1}{1:05d}"
            w.setup(first)
        if args.calibration:
            campaign.calibration = Calibration.parse(args.calibration)
        else:
            campaign.calibration = calibrate(campaign, workers)
            print(f"calibration: {campaign.calibration.text()} (transfers and ms without and with an own "
                  f"serial record)", flush=True)
            campaign.reset()
        indices = [args.only] if args.only is not None else list(range(args.burns))
        plans = [plan_burn(args.seed, i, campaign.calibration, args.kinds, args.bank_size) for i in indices]
        if args.fault is not None:
            plans[0]["fault"] = args.fault.split()
            plans[0]["kind"] = next((o[2:] for o in plans[0]["fault"] if o[2:] in FAULT_KINDS), "none")
            campaign.kind_counts.setdefault(plans[0]["kind"], 0)
        plans.sort(key=lambda p: (-SLOW_KINDS.get(p["kind"], 7), p["index"]))
        queue = list(reversed(plans))
        queue_lock = threading.Lock()
        errors = []

        def work(w):
            while not errors:
                with queue_lock:
                    if not queue:
                        return
                    plan = queue.pop()
                try:
                    campaign.finish_burn(w.burn(plan))
                except (SetupError, subprocess.TimeoutExpired, OSError, ValueError) as e:
                    errors.append(f"burn {plan['index']} on worker {w.number}: {e}")

        threads = [threading.Thread(target=work, args=(w,)) for w in workers]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        if errors:
            for e in errors:
                print(f"campaign: {e}", file=sys.stderr)
            print(campaign.summary(time.monotonic() - started))
            return 2
    except SetupError as e:
        print(f"campaign: {e}", file=sys.stderr)
        return 2
    finally:
        for w in workers:
            w.close()
    print(campaign.summary(time.monotonic() - started))
    return 1 if any(campaign.counts.values()) else 0


if __name__ == "__main__":
    sys.exit(main())
