"""The resident CGI server with the real binary: short-lived CGI processes (instances) hand their
requests over through the queue in Temp/, the server serves them, the instances relay the answer.

A server that is stopped (SIGSTOP) while an instance starts shows that the instance really waits
for it: the answer comes only once the server goes on. Every server a test starts is ended by its
process id, also when the test fails.
"""
import concurrent.futures
import fcntl
import os
import select
import signal
import socket
import struct
import subprocess
import sys
import threading
import time
import unittest
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from gateway_util import (TEACHER, ZDMAIL, GatewayDir, SmtpSink, ini_text, page_lines,  # noqa: E402
                          outcome_page, require_built, thanks_page, too_large_text)
from webservers import WebServer, require  # noqa: E402

RECORD = 268


def cgi_env(query="", extra=None):
    env = {
        "PATH": "/usr/bin:/bin",
        "SERVER_SOFTWARE": "zdtest/1.0",
        "GATEWAY_INTERFACE": "CGI/1.1",
        "SERVER_PROTOCOL": "HTTP/1.1",
        "REQUEST_METHOD": "GET",
        "SCRIPT_NAME": "/cgi-bin/zdmail",
        "QUERY_STRING": query,
    }
    env.update(extra or {})
    return env


def wincgi_data_file(path, output, score):
    lines = ["[CGI]", "Request Method=POST", "Executable Path=/cgi-bin/zdmail",
             "CGI Version=CGI/1.2 (Win)", "", "[System]", "Output File=%s" % output, "",
             "[Form Literal]", "ScoreMessage=%s" % score]
    with open(path, "wb") as f:
        f.write(("\r\n".join(lines) + "\r\n").encode())


def split_cgi(raw):
    head, sep, body = raw.partition(b"\r\n\r\n")
    assert sep, raw
    return head.decode("latin-1").split("\r\n"), body


def wait_until(predicate, seconds=60.0, what="condition"):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.02)
    raise AssertionError("timed out waiting for " + what)


def records(queue):
    try:
        with open(queue, "rb") as f:
            data = f.read()
    except FileNotFoundError:
        return None
    out = []
    for at in range(0, len(data) - len(data) % RECORD, RECORD):
        name = data[at + 12:at + RECORD].split(b"\0", 1)[0].decode("latin-1")
        out.append((data[at], name))
    return out


def pending_record(name):
    return bytes([0, 0, 0, 0]) + struct.pack("<d", 46000.0) + name.encode().ljust(256, b"\0")


def kill(pid, sig=signal.SIGKILL):
    try:
        os.kill(pid, sig)
    except ProcessLookupError:
        pass


class ResidentServerTest(unittest.TestCase):
    def setUp(self):
        require_built()
        self.gw = GatewayDir(ini_text(allowed=None)).__enter__()
        self.addCleanup(self.gw.__exit__, None, None, None)
        self.temp = os.path.join(self.gw.path, "Temp")
        self.queue = os.path.join(self.temp, "zdmail_S")
        self.lock = os.path.join(self.temp, "zdmail_S.lock")

    def write_ini(self, mode):
        with open(os.path.join(self.gw.path, "zdmail.ini"), "wb") as f:
            f.write(ini_text(allowed=None, extra="CGIMode=%s\r\n" % mode))

    def server_pid(self):
        with open(self.lock) as f:
            return int(f.read().split()[0])

    def start_server_by_hand(self):
        proc = subprocess.Popen([self.gw.program], env={"PATH": "/usr/bin:/bin"}, cwd=self.gw.path,
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE)
        self.addCleanup(self.end_process, proc)
        ready, _, _ = select.select([proc.stderr], [], [], 60)
        self.assertTrue(ready, "the server wrote no line")
        line = proc.stderr.readline().decode()
        self.assertIn("serving as the resident CGI server; queue %s;" % self.queue, line)
        self.assertIn("kill %d" % proc.pid, line)
        return proc

    def end_process(self, proc):
        if proc.poll() is None:
            kill(proc.pid, signal.SIGCONT)
            kill(proc.pid)
            proc.wait(timeout=10)
        for stream in (proc.stdout, proc.stderr):
            if stream:
                stream.close()

    def instance(self, query="", extra_env=None, args=()):
        proc = subprocess.Popen([self.gw.program] + list(args), env=cgi_env(query, extra_env),
                                cwd=self.gw.path, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(self.end_process, proc)
        return proc

    def assertRelayed(self, raw, score):
        header, body = split_cgi(raw)
        self.assertEqual(page_lines(body), thanks_page(score))
        self.assertIn("Content-Length: %d" % len(body), header)

    def test_server_by_hand_serves_both_kinds_and_cleans_up(self):
        server = self.start_server_by_hand()
        self.assertEqual(records(self.queue), [])
        # Stopped, the server cannot answer: the instance must wait for it, not serve itself.
        os.kill(server.pid, signal.SIGSTOP)
        std = self.instance("ScoreMessage=standard")
        output = os.path.join(self.gw.path, "win.out")
        datafile = os.path.join(self.gw.path, "win.ini")
        wincgi_data_file(datafile, output, "windows")
        win = subprocess.Popen([self.gw.program, datafile], env={"PATH": "/usr/bin:/bin"},
                               cwd=self.gw.path, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(self.end_process, win)
        wait_until(lambda: len(records(self.queue) or []) == 2, what="two registrations")
        time.sleep(0.3)
        self.assertIsNone(std.poll())
        self.assertIsNone(win.poll())
        self.assertFalse(os.path.exists(output))
        os.kill(server.pid, signal.SIGCONT)

        out, err = std.communicate(timeout=30)
        self.assertEqual((std.returncode, err), (0, b""))
        self.assertRelayed(out, "standard")
        _, err = win.communicate(timeout=30)
        self.assertEqual((win.returncode, err), (0, b""))
        with open(output, "rb") as f:
            header, body = split_cgi(f.read())
        self.assertEqual(header, ["content-type:text/html; charset=iso-8859-1"])
        self.assertEqual(page_lines(body), thanks_page("windows"))
        self.assertEqual(records(self.queue), [])
        # Hand-over files are gone once relayed.
        self.assertEqual(sorted(os.listdir(self.temp)), ["zdmail_S", "zdmail_S.lock"])

        # A normal end deletes the queue.
        os.kill(server.pid, signal.SIGTERM)
        self.assertEqual(server.wait(timeout=60), 0)
        self.assertFalse(os.path.exists(self.queue))
        # The log tells its start and its stop (a server a request started has no terminal).
        lines = [line.split(" : ", 1)[1] for line in self.gw.log_text().split("\r\n") if line]
        self.assertEqual([line for line in lines if line.startswith("ResidentServer: ")], [
            "ResidentServer: started (process %d), queue %s" % (server.pid, self.queue),
            "ResidentServer: stopped (process %d)" % server.pid])

    def test_instance_starts_a_server_and_only_one_runs(self):
        self.write_ini("ServerMode")
        procs = [self.instance("ScoreMessage=first%d" % i) for i in range(3)]
        for i, proc in enumerate(procs):
            out, err = proc.communicate(timeout=60)
            self.assertEqual((proc.returncode, err), (0, b""))
            self.assertRelayed(out, "first%d" % i)
        pid = self.server_pid()
        self.addCleanup(kill, pid)
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            self.assertEqual(f.read().split(b"\0")[1], b"START_SERVER")
        # Three instances may each have started a server; the presence lock let one stay.
        wait_until(lambda: self.count_servers() == 1, what="one server left")
        # The next request is served by the same server.
        out, _ = self.instance("ScoreMessage=again").communicate(timeout=30)
        self.assertRelayed(out, "again")
        self.assertEqual(self.server_pid(), pid)

    def test_an_instance_finding_a_server_not_yet_ready_starts_no_other(self):
        self.write_ini("ServerMode")
        os.makedirs(self.temp, mode=0o700)
        # A server that holds its presence lock and has not yet said it is ready.
        lock = open(self.lock, "wb")
        self.addCleanup(lock.close)
        fcntl.flock(lock, fcntl.LOCK_EX)
        started = []
        done = threading.Event()

        def watch():
            while not done.is_set():
                started.append(self.count_servers())
                time.sleep(0.01)

        watcher = threading.Thread(target=watch)
        watcher.start()
        try:
            procs = [self.instance("ScoreMessage=self%d" % i) for i in range(3)]
            for i, proc in enumerate(procs):
                out, err = proc.communicate(timeout=60)
                self.assertEqual((proc.returncode, err), (0, b""))
                # Served by the instance itself, once its wait for the server was over.
                header, body = split_cgi(out)
                self.assertEqual(page_lines(body), thanks_page("self%d" % i))
        finally:
            done.set()
            watcher.join(timeout=30)
        self.assertGreater(len(started), 10)
        self.assertEqual(max(started), 0)

    def test_a_server_started_by_hand_says_why_it_does_not_start(self):
        server = self.start_server_by_hand()
        second = subprocess.run([self.gw.program], env={"PATH": "/usr/bin:/bin"},
                                cwd=self.gw.path, stdin=subprocess.DEVNULL, capture_output=True,
                                timeout=60)
        self.assertEqual((second.returncode, second.stdout), (1, b""))
        self.assertEqual(second.stderr.decode(), (
            "zdmail: no resident server started: another resident server runs (process %d): only "
            "one runs at a time; stop it with kill %d\n" % (server.pid, server.pid)))

    @unittest.skipUnless(os.geteuid() == 0, "needs root to hand Temp/ to another user")
    def test_root_with_another_users_temp_is_told_whose_it_is(self):
        os.makedirs(self.temp, mode=0o700)
        os.chown(self.temp, 65534, 65534)
        for args in ([], ["START_SERVER"]):
            with self.subTest(args=args):
                proc = subprocess.run([self.gw.program] + args, env={"PATH": "/usr/bin:/bin"},
                                      cwd=self.gw.path, stdin=subprocess.DEVNULL,
                                      capture_output=True, timeout=60)
                self.assertEqual((proc.returncode, proc.stdout), (1, b""))
                self.assertEqual(proc.stderr.decode(), (
                    "zdmail: no resident server started: its folder %s is owned by nobody, not by "
                    "the running user root, and the server's queue must be the running user's "
                    "alone: run it as nobody: runuser -u nobody -- %s\n"
                    % (self.temp, self.gw.program)))
        self.assertEqual(os.listdir(self.temp), [])

    def count_servers(self):
        count = 0
        for entry in os.listdir("/proc"):
            try:
                with open("/proc/%s/cmdline" % entry, "rb") as f:
                    cmd = f.read()
                with open("/proc/%s/stat" % entry) as f:
                    zombie = f.read().rsplit(")", 1)[1].split()[0] == "Z"
            except (OSError, ValueError, IndexError):
                continue
            if cmd.startswith(self.gw.program.encode() + b"\0START_SERVER") and not zombie:
                count += 1
        return count

    def test_killed_server_leaves_waiting_instances_to_serve_themselves(self):
        server = self.start_server_by_hand()
        os.kill(server.pid, signal.SIGSTOP)
        waiting = [self.instance("ScoreMessage=w%d" % i) for i in range(3)]
        wait_until(lambda: len(records(self.queue) or []) == 3, what="three registrations")
        os.kill(server.pid, signal.SIGKILL)
        server.wait(timeout=10)
        for i, proc in enumerate(waiting):
            out, err = proc.communicate(timeout=20)
            self.assertEqual((proc.returncode, err), (0, b""))
            header, body = split_cgi(out)
            self.assertEqual(page_lines(body), thanks_page("w%d" % i))
            self.assertNotIn("Content-Length", " ".join(header))
        self.assertEqual([n for n in os.listdir(self.temp) if "_C_" in n], [])

    def test_stale_queue_without_server_is_deleted_and_the_request_served_here(self):
        os.makedirs(self.temp, mode=0o700)
        with open(self.queue, "wb") as f:
            f.write(pending_record(os.path.join(self.temp, "zdmail_C_0001_REQ")))
        old = time.time() - 31
        os.utime(self.queue, (old, old))
        proc = self.instance("ScoreMessage=alone")
        out, err = proc.communicate(timeout=30)
        # Also the sanitizer build's check: nothing on stderr, the process ends with 0.
        self.assertEqual((proc.returncode, err), (0, b""))
        header, body = split_cgi(out)
        self.assertEqual(page_lines(body), thanks_page("alone"))
        self.assertNotIn("Content-Length", " ".join(header))
        self.assertFalse(os.path.exists(self.queue))

    def test_standard_server_passes_over_a_pending_windows_record(self):
        # A server started for standard CGI alone (as an instance starts it).
        env = cgi_env(extra={"ZDMAIL_SERVER_START": "1"})
        server = subprocess.Popen([self.gw.program, "START_SERVER"], env=env, cwd=self.gw.path,
                                  stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL, start_new_session=True)
        self.addCleanup(self.end_process, server)
        wait_until(lambda: os.path.exists(self.lock) and os.path.getsize(self.lock) > 0,
                   what="the server")
        os.kill(server.pid, signal.SIGSTOP)
        with open(self.queue, "ab") as f:
            f.write(pending_record(os.path.join(self.gw.path, "w.ini")))
        std = self.instance("ScoreMessage=behind")
        wait_until(lambda: len(records(self.queue) or []) == 2, what="the registration")
        os.kill(server.pid, signal.SIGCONT)
        out, err = std.communicate(timeout=30)
        self.assertEqual((std.returncode, err), (0, b""))
        self.assertRelayed(out, "behind")
        # Nothing an instance writes stops the server: the record waits for a server of its kind.
        self.assertEqual([state for state, _ in records(self.queue)], [0])
        out, _ = self.instance("ScoreMessage=next").communicate(timeout=30)
        self.assertRelayed(out, "next")


class ThroughLighttpd(unittest.TestCase):
    def test_twenty_concurrent_requests_in_server_thread_mode(self):
        require_built()
        require("lighttpd")
        ini = ini_text(allowed=None, extra="CGIMode=ServerThreadMode\r\n")
        with WebServer("lighttpd", {"zdmail": ZDMAIL}, extra_files={"zdmail.ini": ini}) as srv:
            lock = os.path.join(srv.cgi_dir, "Temp", "zdmail_S.lock")

            def end_server():
                if os.path.exists(lock):
                    with open(lock) as f:
                        text = f.read().strip()
                    if text:
                        kill(int(text.split()[0]))
            self.addCleanup(end_server)

            def one(i):
                return i, srv.request("GET", "/cgi-bin/zdmail?ScoreMessage=n%d" % i)
            with concurrent.futures.ThreadPoolExecutor(20) as pool:
                results = list(pool.map(one, range(20)))
            for i, (status, headers, body) in results:
                with self.subTest(i):
                    self.assertEqual(status, 200)
                    self.assertEqual(int(headers.get("content-length", -1)), len(body))
                    self.assertEqual(page_lines(body), thanks_page("n%d" % i))
            # A server took them, and it runs a thread per request.
            with open(lock) as f:
                pid = int(f.read().split()[0])
            self.assertTrue(os.path.exists("/proc/%d" % pid))


class HungMailServer:
    """A mail server on loopback that takes every connection and never sends its greeting."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(128)
        self.port = self.sock.getsockname()[1]
        self.conns = []
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)

    def run(self):
        while not self.stop.is_set():
            ready, _, _ = select.select([self.sock], [], [], 0.1)
            if ready:
                conn, _ = self.sock.accept()
                self.conns.append(conn)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join(timeout=5)
        for conn in self.conns:
            conn.close()
        self.sock.close()
        return False


class TemporarilyRefusingSink(SmtpSink):
    """An SMTP server that answers every mail with 451: each one stays in the spool, due."""

    async def handle_DATA(self, server, session, envelope):
        return "451 try again later"


def form(i, extra=()):
    fields = [("zdStudentEmail", "s%d@pupils.example" % i), ("QuizName", "Planets"),
              ("ScoreMessage", "n%d" % i)] + list(extra) + [("MailMarksTo", TEACHER)]
    return urllib.parse.urlencode(fields)


class UnderLighttpd:
    """The resident server under lighttpd with the real binary, under faults next to it: every
    post gets its page, every result is delivered or in the spool, Temp/ keeps no request's files,
    and the number of processes stays bounded."""

    mode = None  # the subclass's CGIMode

    def setUp(self):
        require_built()
        require("lighttpd")

    def web(self, mail_port, timeout_s=3, kind="lighttpd", extra=""):
        # No rate limit: every post comes from 127.0.0.1.
        ini = ini_text(port=mail_port, extra="CGIMode=%s\r\nMailTimeout=%d\r\nRateLimit=0\r\n%s"
                       % (self.mode, timeout_s, extra))
        srv = WebServer(kind, {"zdmail": ZDMAIL}, extra_files={"zdmail.ini": ini}).__enter__()
        self.addCleanup(srv.__exit__, None, None, None)
        self.addCleanup(self.end_servers, srv)
        return srv

    def lock_pid(self, srv):
        try:
            with open(os.path.join(srv.cgi_dir, "Temp", "zdmail_S.lock")) as f:
                text = (f.read().split() or [""])[0]
        except OSError:
            return None
        return int(text) if text.isdigit() else None

    def programs(self, srv):
        """The processes of this test's zdmail, and their command lines."""
        program = os.path.join(srv.cgi_dir, "zdmail").encode()
        found = {}
        parents = {}
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open("/proc/%s/cmdline" % entry, "rb") as f:
                    cmd = f.read().split(b"\0")
                with open("/proc/%s/stat" % entry) as f:
                    stat = f.read().rsplit(")", 1)[1].split()
                if stat[0] == "Z":
                    continue
            except (OSError, IndexError):
                continue
            if cmd and cmd[0] == program:
                found[int(entry)] = cmd[1:-1]
                parents[int(entry)] = int(stat[1])
        # LeakSanitizer (the sanitizer build) stops a process at its exit from a task it clones,
        # which shows as a child with the same command line; zdmail itself never starts its own
        # command line again (a server it starts has START_SERVER).
        return {pid: args for pid, args in found.items()
                if found.get(parents[pid]) != args}

    def end_servers(self, srv):
        for pid in self.programs(srv):
            kill(pid)

    def post(self, srv, i, extra=(), timeout=60):
        return srv.request("POST", "/cgi-bin/zdmail", body=form(i, extra),
                           headers={"Content-Type": "application/x-www-form-urlencoded"},
                           timeout=timeout)

    def assertPage(self, result, score):
        status, headers, body = result
        self.assertEqual(status, 200, body[:300])
        self.assertEqual(page_lines(body), thanks_page(score))

    def spooled(self, srv):
        """The ScoreMessage of every result waiting in the spool, with repeats."""
        new = os.path.join(srv.cgi_dir, "Spool", "new")
        scores = []
        for name in sorted(os.listdir(new)) if os.path.isdir(new) else []:
            try:
                with open(os.path.join(new, name), "rb") as f:
                    data = f.read()
            except FileNotFoundError:
                continue  # delivered meanwhile
            at = data.find(b"ScoreMessage: ")
            self.assertGreaterEqual(at, 0, name)
            scores.append(data[at + 14:].split(b"\r\n", 1)[0].decode())
        return scores

    def assertTempClean(self, srv):
        temp = os.path.join(srv.cgi_dir, "Temp")
        wait_until(lambda: not [n for n in os.listdir(temp) if "_C_" in n], 10,
                   "Temp/ without hand-over files")

    def assertOneServerLeft(self, srv):
        wait_until(lambda: len(self.programs(srv)) <= 1, 20, "no process but the server")
        self.assertEqual(list(self.programs(srv)), [self.lock_pid(srv)])

    def posts_at_once(self, srv, scores, workers, timeout=60, during=None):
        """Posts every score, `workers` at once; the most zdmail processes seen meanwhile."""
        most = [0]
        stop = threading.Event()

        def watch():
            while not stop.wait(0.05):
                most[0] = max(most[0], len(self.programs(srv)))
        watcher = threading.Thread(target=watch)
        watcher.start()
        try:
            with concurrent.futures.ThreadPoolExecutor(workers) as pool:
                futures = [pool.submit(self.post, srv, i, (), timeout) for i in scores]
                for n, future in enumerate(futures):
                    if during:
                        during(n)
                    future.result()
                results = [f.result() for f in futures]
        finally:
            stop.set()
            watcher.join()
        return results, most[0]

    def test_forty_posts_against_a_mail_server_that_never_answers(self):
        with HungMailServer() as mail:
            srv = self.web(mail.port, timeout_s=3)
            self.assertPage(self.post(srv, 100), "n100")  # starts the server
            results, most = self.posts_at_once(srv, range(40), 40)
            for i, result in enumerate(results):
                with self.subTest(i):
                    self.assertPage(result, "n%d" % i)
            # The page comes only once the result is synced in the spool.
            self.assertEqual(sorted(self.spooled(srv)),
                             sorted(["n%d" % i for i in range(40)] + ["n100"]))
            self.assertLessEqual(most, 40 + 2)
            self.assertTempClean(srv)
            self.assertOneServerLeft(srv)

    def test_server_killed_three_times_during_300_posts(self):
        with SmtpSink() as sink:
            srv = self.web(sink.port)
            killed = []

            def kill_at(n):
                if n in (75, 150, 225):
                    pid = self.lock_pid(srv)
                    if pid:
                        kill(pid)
                        killed.append(pid)
            results, most = self.posts_at_once(srv, range(300), 10, during=kill_at)
            for i, result in enumerate(results):
                with self.subTest(i):
                    self.assertPage(result, "n%d" % i)
            self.assertEqual(len(killed), 3)
            def every_result():
                # The spool first: a mail leaves it only once the sink has it, so a mail
                # delivered between the two looks is seen in the sink's list.
                spooled = ["ScoreMessage: " + s for s in self.spooled(srv)]
                return [m.body_lines()[2] for m in list(sink.mails)] + spooled
            # Every result, not a count: repeats must not stand in for one still on its way.
            wait_until(lambda: len(set(every_result())) >= 300, 60,
                       "every result delivered or spooled")
            every = every_result()
            # None lost; a repeat only where a server died after delivering.
            self.assertEqual(sorted(set(every)), sorted("ScoreMessage: n%d" % i
                                                        for i in range(300)))
            self.assertLessEqual(len(every) - 300, 3 * (4 if self.mode == "ServerMode" else 10))
            # A post whose server died may start one (unless one is setting up already); one
            # stays, the others end within a second: a few per post in flight, never a chain.
            self.assertLessEqual(most, 3 * 10 + 1)
            self.assertTempClean(srv)

    def test_a_flush_with_thirty_mails_due_and_a_hung_mail_server(self):
        with TemporarilyRefusingSink() as refusing:
            srv = self.web(refusing.port)
            normal = ini_text(port=refusing.port, extra="CGIMode=NormalMode\r\nRateLimit=0\r\n")
            with open(os.path.join(srv.cgi_dir, "zdmail.ini"), "wb") as f:
                f.write(normal)
            with concurrent.futures.ThreadPoolExecutor(6) as pool:
                for result in pool.map(lambda i: self.post(srv, 1000 + i), range(30)):
                    self.assertEqual(result[0], 200)
            self.assertEqual(len(self.spooled(srv)), 30)
        with HungMailServer() as mail:
            ini = ini_text(port=mail.port, extra="CGIMode=%s\r\nMailTimeout=4\r\nRateLimit=0\r\n"
                           % self.mode)
            with open(os.path.join(srv.cgi_dir, "zdmail.ini"), "wb") as f:
                f.write(ini)
            # The first post starts the server, whose first idle poll starts the flush.
            self.assertPage(self.post(srv, 0), "n0")
            wait_until(lambda: len(mail.conns) >= 1, 10, "the flush's first connection")
            results, _ = self.posts_at_once(srv, range(1, 11), 5, timeout=20)
            for i, result in enumerate(results, 1):
                with self.subTest(i):
                    self.assertPage(result, "n%d" % i)
            self.assertEqual(len(self.spooled(srv)), 30 + 11)
            self.assertTempClean(srv)
            self.assertOneServerLeft(srv)

    def test_a_mistyped_command_touches_no_queue(self):
        with SmtpSink() as sink:
            srv = self.web(sink.port)
            self.assertPage(self.post(srv, 0), "n0")
            queue = os.path.join(srv.cgi_dir, "Temp", "zdmail_S")
            server = self.lock_pid(srv)
            for word in ("flush-spool", "zdmail.ini", "Temp"):
                with self.subTest(word):
                    run = subprocess.run([os.path.join(srv.cgi_dir, "zdmail"), word],
                                         env={"PATH": "/usr/bin:/bin"}, cwd=srv.cgi_dir,
                                         capture_output=True, timeout=30)
                    self.assertEqual(run.returncode, 2)
                    self.assertEqual(run.stdout, b"")
                    err = run.stderr.decode()
                    self.assertTrue(err.startswith(
                        "zdmail: '%s' is not a readable Windows-CGI data file\nUsage: zdmail"
                        % word), err)
                    self.assertEqual(records(queue), [])
            self.assertPage(self.post(srv, 1), "n1")
            self.assertEqual(self.lock_pid(srv), server)
            sink.wait_mails(2)

    def test_start_server_in_the_query_starts_no_chain(self):
        with SmtpSink() as sink:
            srv = self.web(sink.port)
            for query in ("START_SERVER", "x+START_SERVER"):
                with self.subTest(query):
                    status, _, body = srv.request("GET", "/cgi-bin/zdmail?" + query)
                    self.assertEqual(status, 200)
                    self.assertEqual(page_lines(body), thanks_page("no message"))
                    time.sleep(0.5)
                    programs = self.programs(srv)
                    self.assertEqual(list(programs), [self.lock_pid(srv)])
                    self.assertEqual(list(programs.values()), [[b"START_SERVER"]])
                    with open("/proc/%d/environ" % self.lock_pid(srv), "rb") as f:
                        environ = sorted(f.read().split(b"\0")[:-1])
                    self.assertNotIn(b"QUERY_STRING", b" ".join(environ))
                    self.assertIn(b"ZDMAIL_SERVER_START=1", environ)
            self.assertTempClean(srv)

    def test_a_long_variable_comes_whole(self):
        with SmtpSink() as sink:
            srv = self.web(sink.port)
            answer = "a" * 300
            status, _, body = srv.request("GET", "/cgi-bin/zdmail?" + form(7, [("Answer", answer)]))
            self.assertEqual(status, 200)
            self.assertEqual(page_lines(body), thanks_page("n7"))
            mail = sink.wait_mails(1)[0]
            self.assertEqual(mail.rcpt_tos, [TEACHER])
            self.assertIn("Answer: " + answer, "".join(mail.body_lines()).replace("=", ""))
            self.assertTempClean(srv)

    def test_a_body_over_the_read_limit_is_not_copied(self):
        with SmtpSink() as sink:
            srv = self.web(sink.port)
            self.assertPage(self.post(srv, 0), "n0")
            server = self.lock_pid(srv)
            os.kill(server, signal.SIGSTOP)
            self.addCleanup(kill, server, signal.SIGCONT)
            temp = os.path.join(srv.cgi_dir, "Temp")
            body = form(1) + "&Filler=" + "f" * (1 << 20)
            with concurrent.futures.ThreadPoolExecutor(1) as pool:
                future = pool.submit(srv.request, "POST", "/cgi-bin/zdmail", body,
                                     {"Content-Type": "application/x-www-form-urlencoded"})
                wait_until(lambda: [n for n in os.listdir(temp) if n.endswith("_REQ")], 20,
                           "the request file")
                name = [n for n in os.listdir(temp) if n.endswith("_REQ")][0]
                self.assertLess(os.path.getsize(os.path.join(temp, name)), 60000)
                os.kill(server, signal.SIGCONT)
                status, _, page = future.result(timeout=60)
            self.assertEqual(status, 413)
            self.assertEqual(page_lines(page), outcome_page("Too large",
                                                            too_large_text(len(body), 60000)))
            self.assertIn("Content length exceeds AutoReadLimit", srv.log_text())
            self.assertTempClean(srv)

    def test_cr_lf_in_path_info_stays_in_its_variable(self):
        require("apache2")
        with SmtpSink() as sink:
            srv = self.web(sink.port, kind="apache2")
            # A block ended early would turn the variables after it into the body.
            status, _, body = srv.request(
                "POST", "/cgi-bin/zdmail/x%0d%0aA=b%0d%0a%0d%0a", body=form(3),
                headers={"Content-Type": "application/x-www-form-urlencoded"})
            self.assertEqual(status, 200)
            self.assertEqual(page_lines(body), thanks_page("n3"))
            self.assertEqual(sink.wait_mails(1)[0].rcpt_tos, [TEACHER])
            self.assertTempClean(srv)


class UnderLighttpdServerMode(UnderLighttpd, unittest.TestCase):
    mode = "ServerMode"


class UnderLighttpdServerThreadMode(UnderLighttpd, unittest.TestCase):
    mode = "ServerThreadMode"


if __name__ == "__main__":
    unittest.main(verbosity=2)
