#!/usr/bin/env python3
"""The line pool against a real PostgreSQL server (one server for all cases):
8 stations racing, a station killed mid-job and mid-reservation, the server
stopped and started mid-run, the station's arithmetic with a skipped
character, settings that disagree, bad connection strings, production
records stored once, and a pool without its lock caught handing out a number
twice.

The station library's own server test runs too, natively (TEST_STATION) and,
when the win64 build's test program is there and wine64 is installed, under
wine64, whose odbc32 reaches the same server through unixODBC.

usage: pool_server_test.py POOLBENCH [TEST_STATION]"""
import os
import re
import shutil
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pg_server  # noqa: E402

PB = os.path.abspath(sys.argv[1])
TEST_STATION = os.path.abspath(sys.argv[2]) if len(sys.argv) > 2 else None
TOP = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
WIN64_TEST_STATION = os.path.join(TOP, "build", "win64", "tests", "station", "test_station.exe")
failures = []


def check(cond, what):
    print(("ok   " if cond else "FAIL ") + what)
    if not cond:
        failures.append(what)


def pb(*args, **kw):
    return subprocess.run([PB] + list(args), capture_output=True, text=True, **kw)


def reset(srv):
    srv.psql("DROP TABLE IF EXISTS pool_schema, serial_pool, serial_number, production_record CASCADE;"
             " DROP SEQUENCE IF EXISTS serial_lease")


def init(srv, *args):
    reset(srv)
    r = pb("init", "--conn", srv.conn, *args)
    assert r.returncode == 0, r.stderr


def lines(path):
    try:
        with open(path) as f:
            return f.read().splitlines()
    except FileNotFoundError:
        return []


def wait_for(cond, seconds=60):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if cond():
            return True
        time.sleep(0.05)
    return False


def figures(text):
    return dict(re.findall(r"(\S+)=(\S+)", text))


def race_case(srv):
    init(srv, "--prefix", "LN", "--start", "100000")
    r = pb("race", "--conn", srv.conn, "--stations", "8", "--count", "10000", "--dir", srv.dir,
           "--not-written-every", "10", "--unknown-every", "37", "--first", "100000")
    f = figures(r.stdout)
    print(r.stdout.strip())
    check(r.returncode == 0, "race: 8 stations, 10000 numbers, verified (" + r.stderr.strip()[-300:] + ")")
    check(f.get("given") == "10000" and f.get("duplicates") == "0", "race: 10000 given, 0 duplicates")
    # Every gap in the walk is a retired number with its reason: no number missing.
    check(f.get("missing") == "0" and f.get("retired_without_reason") == "0" and int(f.get("state.unknown", 0)) > 0,
          "race: every number not on a device is in the table with its state and reason")


def fault_case(srv):
    # A pool without the row lock that overwrites a taken number must be caught.
    init(srv, "--prefix", "LN", "--start", "100000")
    r = pb("race", "--conn", srv.conn, "--stations", "8", "--count", "1600", "--dir", srv.dir,
           "--fault", "unlocked-upsert", "--first", "100000")
    f = figures(r.stdout)
    check(r.returncode != 0 and int(f.get("duplicates", 0)) > 0,
          "fault: a pool that hands out a number twice is caught (duplicates=%s)" % f.get("duplicates"))


def planted_case(srv):
    # A number already in the table (given by hand) is stepped over, never given.
    init(srv, "--prefix", "LN", "--start", "500")
    srv.psql("INSERT INTO serial_number (serial, running_part, state, station, port, device_path, lease)"
             " VALUES ('ln503', '503', 'written', 'manual', '', '', 0)")
    out = os.path.join(srv.dir, "planted.txt")
    r = pb("station", "--conn", srv.conn, "--name", "p", "--count", "10", "--out", out)
    got = [l.split()[1] for l in lines(out) if l.startswith("reserved ")]
    check(r.returncode == 0 and "LN503" not in got and len(set(got)) == 10 and "LN504" in got,
          "planted: a number in the table (other case) is never handed out: " + " ".join(got))


def arithmetic_case(srv):
    # Base 16 with a skipped character: the pool's walk is the station's own.
    init(srv, "--prefix", "HX", "--start", "0ffe", "--base", "16", "--ignore", "4", "--rolling", "3")
    r = pb("race", "--conn", srv.conn, "--stations", "4", "--count", "400", "--dir", srv.dir, "--first", "0ffe",
           "--not-written-every", "9")
    f = figures(r.stdout)
    serials = set()
    for i in range(4):
        serials |= {l.split()[1] for l in lines(os.path.join(srv.dir, "station%d.txt" % i)) if l.startswith("reserved")}
    check(r.returncode == 0 and f.get("missing") == "0" and not any("4" in s[2:] for s in serials)
          and {"HX0ffe", "HX1001", "HX1005", "HX1008"} <= serials,
          "arithmetic: base 16, RollingCode 3, HexCharIgnore 4 follow the station's successor rule")


def kill_case(srv):
    init(srv, "--prefix", "KL", "--start", "1")
    held = subprocess.Popen([PB, "station", "--conn", srv.conn, "--name", "held", "--hold",
                             "--out", os.path.join(srv.dir, "held.txt")], stdout=subprocess.PIPE, text=True)
    serial = held.stdout.readline().strip()
    os.kill(held.pid, signal.SIGKILL)
    held.wait()
    busy_out = os.path.join(srv.dir, "busy.txt")
    if os.path.exists(busy_out):
        os.remove(busy_out)
    busy = subprocess.Popen([PB, "station", "--conn", srv.conn, "--name", "busy", "--count", "100000",
                             "--out", busy_out, "--not-written-every", "5"])
    wait_for(lambda: len(lines(busy_out)) > 300)
    os.kill(busy.pid, signal.SIGKILL)
    busy.wait()
    after = os.path.join(srv.dir, "after.txt")
    r = pb("station", "--conn", srv.conn, "--name", "after", "--count", "200", "--out", after)
    state = srv.psql("SELECT state FROM serial_number WHERE serial = 'KL%s'" % serial[2:].replace("'", "")).strip()
    given_after = {l.split()[1] for l in lines(after) if l.startswith("reserved ")}
    check(bool(serial) and state == "pending" and serial not in given_after and r.returncode == 0,
          "kill -9 mid-job: %s stays pending and is never given again" % serial)
    v = pb("verify", "--conn", srv.conn, "--first", "1", os.path.join(srv.dir, "held.txt"), busy_out, after)
    check(v.returncode == 0, "kill -9 mid-reservation: no number twice, every gap in the table (" +
          (v.stdout + v.stderr).strip()[-300:] + ")")


def restart_case(srv):
    init(srv, "--prefix", "RS", "--start", "1")
    out = os.path.join(srv.dir, "restart.txt")
    if os.path.exists(out):
        os.remove(out)
    p = subprocess.Popen([PB, "station", "--conn", srv.conn, "--name", "rs", "--count", "1500", "--retry",
                          "--out", out, "--not-written-every", "7"])
    wait_for(lambda: len(lines(out)) > 200)
    srv.stop()
    saw_error = wait_for(lambda: any(l.startswith("error ") for l in lines(out)), 30)
    time.sleep(0.3)
    srv.start()
    rc = p.wait(timeout=300)
    errors = [l for l in lines(out) if l.startswith("error ")]
    check(saw_error and rc == 0, "restart: the station saw the server go and finished once it was back")
    check(bool(errors) and all(("cannot be reached" in e) or ("was lost" in e) for e in errors),
          "restart: the error says the pool is away: " + (errors[0][:160] if errors else "none"))
    v = pb("verify", "--conn", srv.conn, "--first", "1", out)
    check(v.returncode == 0, "restart: no number twice, every number in the table (" +
          (v.stdout + v.stderr).strip()[-300:] + ")")


def settings_case(srv):
    init(srv, "--prefix", "ST", "--start", "10", "--base", "32", "--ignore", "IO", "--rolling", "2")
    same = ["--prefix", "ST", "--base", "32", "--ignore", "IO", "--rolling", "2"]
    r = pb("check", "--conn", srv.conn, *same)
    check(r.returncode == 0 and not r.stdout.strip(), "settings: a station that agrees is taken")
    table = [
        (["--prefix", "SX", "--base", "32", "--ignore", "IO", "--rolling", "2"], "SerialNumber"),
        (["--prefix", "ST", "--base", "31", "--ignore", "IO", "--rolling", "2"], "HexConvert"),
        (["--prefix", "ST", "--base", "32", "--ignore", "I", "--rolling", "2"], "HexCharIgnore"),
        (["--prefix", "ST", "--base", "32", "--ignore", "IO", "--rolling", "1"], "RollingCode"),
        (same + ["--upper"], "HexUppercase"),
    ]
    for args, name in table:
        r = pb("check", "--conn", srv.conn, *args)
        check(r.returncode == 1 and name in r.stdout, "settings: a differing %s is refused by name: %s"
              % (name, r.stdout.strip()))


def connection_case(srv):
    table = [
        ("DSN=vkpool;PWD=hunter2-secret", "password"),
        ("DSN=vkpool;Password={hunter2-secret;x}", "password"),
        ("Driver=VkPostgreSQL;Servername=%s/none;Database=postgres;Username=pool" % srv.dir, "cannot be reached"),
        ("DSN=no-such-source", "cannot be reached"),
    ]
    for conn, expect in table:
        r = pb("check", "--conn", conn, "--prefix", "x")
        text = r.stdout + r.stderr
        check(r.returncode == 2 and expect in text and "hunter2" not in text,
              "connection %r: clear error without the secret: %s" % (conn.split(";")[0], text.strip()[:160]))


def record_case(srv):
    init(srv, "--prefix", "PR", "--start", "1")
    a = pb("record", "--conn", srv.conn, "--job", "st1-0001", "--serial", "PR1")
    b = pb("record", "--conn", srv.conn, "--job", "st1-0001", "--serial", "PR1")
    c = pb("record", "--conn", srv.conn, "--job", "st1-0002", "--serial", "PR2")
    n = srv.psql("SELECT count(*) FROM production_record").strip()
    row = srv.psql("SELECT serial, job_ms, image_size FROM production_record WHERE job_id = 'st1-0001'").strip()
    check(a.returncode == b.returncode == c.returncode == 0 and n == "2" and row == "PR1|1234|524288",
          "records: a record sent twice is stored once (%s rows, %s)" % (n, row))


def schema_case(srv):
    init(srv, "--prefix", "SC", "--start", "7")
    again = pb("init", "--conn", srv.conn, "--prefix", "OTHER", "--start", "1")
    prefix = srv.psql("SELECT prefix || ' ' || next_number FROM serial_pool").strip()
    check(again.returncode == 0 and prefix == "SC 7", "schema: a second init keeps the pool row: " + prefix)
    srv.psql("UPDATE pool_schema SET version = 99")
    newer = pb("init", "--conn", srv.conn, "--prefix", "SC", "--start", "7")
    check(newer.returncode != 0 and "newer" in newer.stderr, "schema: a newer schema is refused: " + newer.stderr.strip())


def library_case(srv):
    init(srv, "--prefix", "LB", "--start", "1")
    runs = []
    if TEST_STATION:
        runs.append(("native", [TEST_STATION]))
    if os.path.exists(WIN64_TEST_STATION) and (shutil.which("wine64") or os.path.exists("/usr/lib/wine/wine64")):
        runs.append(("win64", ["bash", os.path.join(TOP, "scripts", "wine-run.sh"), WIN64_TEST_STATION]))
    else:
        print("skip library under wine64: no win64 build or wine64")
    for name, cmd in runs:
        env = dict(os.environ, VARNOK_POOL_CONNECTION=srv.conn, VARNOK_POOL_STATION=name)
        r = subprocess.run(cmd + ["--gtest_filter=LinePoolServer.*"], env=env, capture_output=True, text=True,
                           timeout=600)
        state = srv.psql("SELECT state FROM serial_number WHERE station = '%s'" % name).strip()
        check(r.returncode == 0 and "[  PASSED  ] 1 test" in r.stdout and state == "written",
              "library (%s): reserved and wrote one number on the server (%s)" % (name, state or r.stdout[-200:]))


def main():
    srv = pg_server.Server()
    try:
        for case in (library_case, connection_case, settings_case, schema_case, record_case, planted_case, arithmetic_case,
                     kill_case, restart_case, race_case, fault_case):
            try:
                case(srv)
            except Exception as e:  # one broken case must not hide the others
                check(False, "%s raised %r" % (case.__name__, e))
    finally:
        srv.close()
    if failures:
        print("%d failed" % len(failures))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
