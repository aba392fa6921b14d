"""A private PostgreSQL server for the line pool's tests: initdb in a
temporary folder as an unprivileged user, a Unix socket in that folder only
(no TCP port), trust for that user on the socket, and an odbcinst.ini/odbc.ini
beside it naming the PostgreSQL ODBC driver (ODBCSYSINI/ODBCINI)."""
import glob
import os
import pwd
import shutil
import subprocess
import sys
import tempfile
import time

SKIP = 77


def find_tools():
    bins = sorted(glob.glob("/usr/lib/postgresql/*/bin/initdb"))
    drivers = glob.glob("/usr/lib/*/odbc/psqlodbcw.so") + glob.glob("/usr/lib/odbc/psqlodbcw.so")
    if not bins or not drivers or not shutil.which("odbcinst"):
        return None
    return os.path.dirname(bins[-1]), drivers[0]


def skip_or_fail(why):
    # CI installs the packages (scripts/setup.sh): missing there is a failure.
    if os.environ.get("CI"):
        print("FAIL: " + why, file=sys.stderr)
        sys.exit(1)
    print("SKIP: " + why)
    sys.exit(SKIP)


class Server:
    def __init__(self):
        tools = find_tools()
        if not tools:
            skip_or_fail("postgresql, unixodbc and odbc-postgresql are needed (scripts/setup.sh)")
        self.bin, self.driver = tools
        self.dir = tempfile.mkdtemp(prefix="vk-pool-")
        os.chmod(self.dir, 0o755)
        self.data = os.path.join(self.dir, "data")
        self.sock = os.path.join(self.dir, "sock")
        os.mkdir(self.sock)
        self.user = None
        if os.geteuid() == 0:
            # The server refuses to run as root.
            self.user = "nobody"
            uid = pwd.getpwnam(self.user).pw_uid
            os.chown(self.sock, uid, -1)
            os.chown(self.dir, uid, -1)
        self.run_as([os.path.join(self.bin, "initdb"), "-D", self.data, "-A", "trust", "-U", "pool",
                     "--no-sync", "-E", "UTF8", "--locale=C"], quiet=True)
        with open(os.path.join(self.dir, "odbcinst.ini"), "w") as f:
            f.write("[VkPostgreSQL]\nDriver=%s\n" % self.driver)
        with open(os.path.join(self.dir, "odbc.ini"), "w") as f:
            f.write("[vkpool]\nDriver=VkPostgreSQL\nServername=%s\nPort=5432\nDatabase=postgres\nUsername=pool\n"
                    % self.sock)
        os.environ["ODBCSYSINI"] = self.dir
        os.environ["ODBCINI"] = os.path.join(self.dir, "odbc.ini")
        self.conn = "DSN=vkpool"
        self.start()

    def run_as(self, cmd, quiet=False, check=True):
        if self.user:
            cmd = ["runuser", "-u", self.user, "--"] + cmd
        out = subprocess.DEVNULL if quiet else None
        return subprocess.run(cmd, stdout=out, stderr=subprocess.STDOUT if quiet else None, check=check)

    def start(self):
        self.run_as([os.path.join(self.bin, "pg_ctl"), "-D", self.data, "-w", "-s", "-l",
                     os.path.join(self.dir, "server.log"), "-o",
                     "-k %s -c listen_addresses= -c fsync=off -c max_connections=60" % self.sock, "start"], quiet=True)

    def stop(self):
        self.run_as([os.path.join(self.bin, "pg_ctl"), "-D", self.data, "-w", "-s", "-m", "fast", "stop"],
                    quiet=True, check=False)

    def psql(self, sql):
        """Runs fixed test SQL through psql (the tests' own statements, no outside text)."""
        cmd = [os.path.join(self.bin, "psql"), "-X", "-q", "-A", "-t", "-h", self.sock, "-U", "pool",
               "-d", "postgres", "-v", "ON_ERROR_STOP=1", "-c", sql]
        return subprocess.run(cmd, capture_output=True, text=True, check=True).stdout

    def close(self):
        self.stop()
        shutil.rmtree(self.dir, ignore_errors=True)
