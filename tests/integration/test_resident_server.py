"""The resident CGI server with the real binary: short-lived CGI processes (instances) hand their
requests over through the queue in Temp/, the server serves them, the instances relay the answer.

A server that is stopped (SIGSTOP) while an instance starts shows that the instance really waits
for it: the answer comes only once the server goes on. Every server a test starts is ended by its
process id, also when the test fails.
"""
import concurrent.futures
import os
import select
import signal
import struct
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from gateway_util import ZDMAIL, GatewayDir, ini_text, page_lines, require_built, thanks_page  # noqa: E402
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


def wait_until(predicate, seconds=10.0, what="condition"):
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
        ready, _, _ = select.select([proc.stderr], [], [], 15)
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
        self.assertEqual(server.wait(timeout=10), 0)
        self.assertFalse(os.path.exists(self.queue))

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


if __name__ == "__main__":
    unittest.main(verbosity=2)
