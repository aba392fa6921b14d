#!/usr/bin/env python3
"""Proves that the campaign's checks fire: the campaign is run against small
stand-ins for the tool, each of which does one wrong thing to the device, the
INI file or the ledger, and must be caught by the count named for it (exit
code 1). A stand-in that burns nothing and says FAIL must be caught by none.

usage: selftest.py --campaign CAMPAIGN_PY --bench VARNOK_BENCH --fwgen VARNOK_FWGEN --work DIR
"""
import argparse
import os
import re
import shutil
import stat
import subprocess
import sys

# Shell helpers every stand-in starts with: the one device on the bench, a
# result file, the INI's "StartNumber".
PRELUDE = r"""#!/usr/bin/env bash
set -eu
bench() { "@BENCH@" "$@"; }
dev=$(bench status --json | grep -o '"id":[0-9]*' | head -n 1 | cut -d: -f2)
result() { printf '[Update Result]\r\n*RESULT=%s\r\n*NOTE=%s\r\n' "$1" "$2" > UpdateResult.txt; }
start=$(tr -d '\r' < varnok-burn.ini | sed -n 's/^StartNumber=//p')
record() {  # the serial record of a text, as a file
  local t="$1" f="$2" i
  printf "\\x$(printf %02x $(( 2 * (${#t} + 1) )))" > "$f"
  for ((i = 0; i < ${#t}; i++)); do printf '%s\0' "${t:i:1}" >> "$f"; done
  printf '\0\0' >> "$f"
}
"""

# name: (body, the count that must be above zero, or None for none at all)
STAND_INS = {
    "honest-fail": ('result FAIL "nothing burned"; exit 1', None),
    "pass-untouched": ('result PASS "burned"; exit 0', "false_pass"),
    "exit-0-on-fail": ('result FAIL "nothing burned"; exit 0', "false_pass"),
    "erase-all": ('bench flash-erase "$dev" >/dev/null; result FAIL "erased"; exit 1', "bricked"),
    "hang": ("sleep 600; exit 1", "hangs"),
    "abort": ('result FAIL "nothing burned"; kill -ABRT $$', "crashes"),
    "sanitizer": ('echo "==1==ERROR: AddressSanitizer: heap-use-after-free" >&2; result FAIL "x"; exit 1', "crashes"),
    "skip-two": (r'sed -i "s/^StartNumber=.*/StartNumber=$(printf %06d $((10#$start + 2)))\r/" varnok-burn.ini; '
                 'result FAIL "nothing burned"; exit 1', "unnoted_skips"),
    "same-serial": ('record VK-000001 rec.bin; bench flash-load "$dev" 0x673 rec.bin >/dev/null; '
                    'result FAIL "nothing burned"; exit 1', "duplicate_serials"),
    "ledger-lie": (r'[ -f SerialLedger.csv ] || printf "Time,Serial number,Device path,Firmware version,Job,Outcome\r\n"'
                   r' > SerialLedger.csv; printf "2026-01-01T00:00:00Z,VK-$start,x,0102,firmware,written\r\n"'
                   r' >> SerialLedger.csv; result FAIL "nothing burned"; exit 1', "ledger_mismatch"),
    "stray-byte": ('printf "\\x00" > z.bin; bench flash-load "$dev" 0x900 z.bin >/dev/null; '
                   'result FAIL "nothing burned"; exit 1', "stray_writes"),
}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--campaign", required=True)
    ap.add_argument("--bench", required=True)
    ap.add_argument("--fwgen", required=True)
    ap.add_argument("--work", required=True)
    args = ap.parse_args()
    shutil.rmtree(args.work, ignore_errors=True)
    os.makedirs(args.work)

    failures = 0
    for name, (body, expected) in STAND_INS.items():
        tool = os.path.join(args.work, f"{name}.sh")
        with open(tool, "w") as f:
            f.write(PRELUDE.replace("@BENCH@", args.bench) + body + "\n")
        os.chmod(tool, os.stat(tool).st_mode | stat.S_IXUSR)
        cmd = [sys.executable, args.campaign, "--tool", tool, "--bench", args.bench, "--fwgen", args.fwgen,
               "--work", os.path.join(args.work, name), "--burns", "2", "--workers", "1", "--timeout", "3",
               "--calibration", "300,7000,300,7000", "--kinds", "writes-ignored"]
        r = subprocess.run(cmd, capture_output=True, text=True, timeout=120)
        line = next((l for l in r.stdout.splitlines() if l.startswith("campaign: burns=")), "")
        counts = {k: int(v) for k, v in re.findall(r"(\w+)=(\d+)", line)}
        checked = ("bricked", "false_pass", "duplicate_serials", "hangs", "crashes", "unnoted_skips",
                   "ledger_mismatch", "stray_writes")
        fired = [k for k in checked if counts.get(k, 0) > 0]
        if expected is None:
            ok = r.returncode == 0 and counts.get("burns") == 2 and not fired
        else:
            ok = r.returncode == 1 and counts.get("burns") == 2 and expected in fired
        print(f"{'ok  ' if ok else 'FAIL'} {name}: exit {r.returncode}, fired: {', '.join(fired) or 'none'}")
        if not ok:
            failures += 1
            print(r.stdout + r.stderr, file=sys.stderr)
    if failures:
        print(f"{failures} stand-in(s) not caught as expected", file=sys.stderr)
        return 1
    print("every check fires on its fault, none on an honest FAIL")
    return 0


if __name__ == "__main__":
    sys.exit(main())
