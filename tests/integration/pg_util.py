"""A PostgreSQL 15 server of the test's own, for the process tests of the results store.

    with PgServer() as pg:
        db = pg.create_database()
        conninfo = pg.conninfo(db)            # host=<socket folder> port=5432 user=zdtest dbname=...
        pg.psql(db, "SELECT count(*) FROM results")
        pg.stop(); ...; pg.start()            # a server that is down, then back

initdb runs into a temporary folder and the server listens only on a Unix socket inside it
(listen_addresses=''): no TCP port, never the system's service. PostgreSQL refuses to run as
root, so as root the folder is given to `nobody` and the server's programs run through
`runuser -u nobody`. Every role is trusted over the socket except PASSWORD_ROLE, which must give
PASSWORD (for the tests of password files). A missing PostgreSQL fails the test in CI and skips
it elsewhere (require_postgres).
"""
import os
import pwd
import shutil
import subprocess
import tempfile
import unittest

from webservers import IN_CI

PG_BIN = "/usr/lib/postgresql/15/bin"
PASSWORD_ROLE = "zdpass"
PASSWORD = "s3cret-for-tests"


def require_postgres():
    if os.access(os.path.join(PG_BIN, "initdb"), os.X_OK):
        return
    if IN_CI:
        raise AssertionError("PostgreSQL 15 is not installed (%s/initdb)" % PG_BIN)
    raise unittest.SkipTest("PostgreSQL 15 is not installed")


class PgServer:
    def __init__(self):
        require_postgres()
        self.dir = tempfile.mkdtemp(prefix="zdpg-", dir="/tmp")
        self.data = os.path.join(self.dir, "data")
        self.as_nobody = os.geteuid() == 0
        self.databases = 0
        self.running = False
        try:
            if self.as_nobody:
                nobody = pwd.getpwnam("nobody")
                os.chown(self.dir, nobody.pw_uid, nobody.pw_gid)
            self._run_as_server(["initdb", "-D", self.data, "-U", "zdtest", "--auth=trust",
                                 "-E", "UTF8", "--locale=C", "--no-sync", "--no-instructions"])
            self._append(os.path.join(self.data, "postgresql.conf"),
                         "listen_addresses = ''\nunix_socket_directories = '%s'\nport = 5432\n"
                         "fsync = off\nmax_connections = 60\n" % self.dir)
            with open(os.path.join(self.data, "pg_hba.conf"), "w") as hba:
                hba.write("local all %s scram-sha-256\nlocal all all trust\n" % PASSWORD_ROLE)
            self.start()
            self.psql("postgres", "CREATE ROLE %s LOGIN PASSWORD '%s'" % (PASSWORD_ROLE, PASSWORD))
        except BaseException:
            self.close()
            raise

    @staticmethod
    def _append(path, text):
        with open(path, "a") as f:
            f.write(text)

    def _run_as_server(self, argv):
        argv = [os.path.join(PG_BIN, argv[0])] + argv[1:]
        if self.as_nobody:
            argv = ["runuser", "-u", "nobody", "--"] + argv
        done = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, timeout=120)
        if done.returncode != 0:
            raise RuntimeError("%s failed (%d): %s" % (" ".join(argv), done.returncode,
                                                       done.stdout.decode(errors="replace")))

    def start(self):
        self._run_as_server(["pg_ctl", "-D", self.data, "-l", os.path.join(self.dir, "server.log"),
                             "-w", "-t", "60", "start"])
        self.running = True

    def stop(self, mode="fast"):
        self._run_as_server(["pg_ctl", "-D", self.data, "-m", mode, "-w", "-t", "60", "stop"])
        self.running = False

    def conninfo(self, database, user="zdtest"):
        return "host=%s port=5432 user=%s dbname=%s" % (self.dir, user, database)

    def uri(self, database, user="zdtest"):
        return "postgresql:///%s?host=%s&user=%s" % (database, self.dir, user)

    def create_database(self):
        """A fresh, empty database (owned by PASSWORD_ROLE, so both roles can use it)."""
        self.databases += 1
        name = "zdtest%d" % self.databases
        self.psql("postgres", "CREATE DATABASE %s OWNER %s" % (name, PASSWORD_ROLE))
        return name

    def psql(self, database, sql):
        """Runs `sql`; its unaligned, tuples-only output."""
        done = subprocess.run([os.path.join(PG_BIN, "psql"), "-X", "-q", "-A", "-t", "-v",
                               "ON_ERROR_STOP=1", "-h", self.dir, "-p", "5432", "-U", "zdtest",
                               "-d", database, "-c", sql],
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
        if done.returncode != 0:
            raise RuntimeError("psql failed: %s" % done.stderr.decode(errors="replace"))
        return done.stdout.decode()

    def close(self):
        if self.running:
            try:
                self.stop("immediate")
            except Exception:  # noqa: BLE001  (the folder goes all the same)
                pass
        shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
