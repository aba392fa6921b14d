#!/usr/bin/env python3
"""Line pool benchmark (not a test): a private PostgreSQL server as the tests
start it, the pool seeded in base 10, then S stations at once reserving and
closing N numbers (every 10th closed "not written", so it is reused). Prints
the reservation latency (median, 99th percentile) and the pool's throughput
(reservations per second over the whole run, each with its closing).

usage: benchmark.py POOLBENCH [--stations S] [--count N]"""
import argparse
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "pool"))
import pg_server  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("poolbench")
    ap.add_argument("--stations", default="8")
    ap.add_argument("--count", default="20000")
    a = ap.parse_args()
    srv = pg_server.Server()
    try:
        for stations in sorted({"1", a.stations}, key=int):
            srv.psql("DROP TABLE IF EXISTS pool_schema, serial_pool, serial_number, production_record CASCADE;"
                     " DROP SEQUENCE IF EXISTS serial_lease")
            subprocess.run([a.poolbench, "init", "--conn", srv.conn, "--prefix", "BN", "--start", "1"], check=True)
            r = subprocess.run([a.poolbench, "race", "--conn", srv.conn, "--stations", stations, "--count", a.count,
                                "--dir", srv.dir, "--not-written-every", "10", "--first", "1"],
                               capture_output=True, text=True)
            sys.stdout.write(r.stdout)
            if r.returncode != 0:
                sys.stderr.write(r.stderr)
                return 1
    finally:
        srv.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
