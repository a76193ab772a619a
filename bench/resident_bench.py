"""Hand-over latency of the resident CGI server, and requests per second through lighttpd.

    nice -n 19 /usr/bin/python3 bench/resident_bench.py [build-dir] [count] [latency|throughput|slowest]

Latency: from starting a CGI process of zdmail (a GET with a ScoreMessage, no mail configured) to
having its whole response, p50 and p99 over `count` runs, for
  - NormalMode: the process serves the request itself;
  - resident server: a server started by hand takes the request (wake-up calls on);
  - resident server, polling only: the same, with the server's wake-up address taken by this
    script first, so that the server finds requests only at its 50 ms poll.
Throughput: wrk with 20 connections for 10 s against lighttpd running zdmail in NormalMode,
ServerMode and ServerThreadMode.
Slowest page: 40 posts at once through lighttpd, the mail server on loopback never sending its
greeting, MailTimeout=6, in each mode (the goal: within MailTimeout + 2 s).

The machine may be shared: the load average is printed beside the figures.
"""
import concurrent.futures
import http.client
import select
import threading
import urllib.parse
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "integration"))
from webservers import WebServer  # noqa: E402

BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "build"))
COUNT = int(sys.argv[2]) if len(sys.argv) > 2 else 200
ZDMAIL = os.path.join(BUILD, "zdmail")
ENV = {"PATH": "/usr/bin:/bin", "SERVER_SOFTWARE": "bench/1.0", "GATEWAY_INTERFACE": "CGI/1.1",
       "REQUEST_METHOD": "GET", "SCRIPT_NAME": "/cgi-bin/zdmail", "QUERY_STRING": "ScoreMessage=x"}


def ini(mode):
    return ("[ServerSettings]\r\nCGIMode=%s\r\n" % mode).encode()


def wake_address(key):
    """The abstract address the server listens at (platform/WakeSocket.cpp)."""
    h = 1469598103934665603
    for b in key.encode():
        h = ((h ^ b) * 1099511628211) & 0xFFFFFFFFFFFFFFFF
    return "\0zd-wake-%d-%016x" % (os.geteuid(), h)


def percentiles(samples):
    samples = sorted(samples)
    p = lambda q: samples[min(len(samples) - 1, int(q * len(samples)))] * 1000  # noqa: E731
    return p(0.50), p(0.99)


def latency(directory):
    program = os.path.join(directory, "zdmail")
    times = []
    for _ in range(COUNT):
        start = time.perf_counter()
        out = subprocess.run([program], env=ENV, stdin=subprocess.DEVNULL,
                             capture_output=True, timeout=30).stdout
        times.append(time.perf_counter() - start)
        assert b"Thanks" in out, out
    return percentiles(times)


def measure_latency():
    rows = []
    with tempfile.TemporaryDirectory() as d:
        shutil.copy(ZDMAIL, d)
        with open(os.path.join(d, "zdmail.ini"), "wb") as f:
            f.write(ini("NormalMode"))
        rows.append(("NormalMode (served by the CGI process)",) + latency(d))
        for label, squat in (("resident server, wake-up calls", False),
                             ("resident server, polling only", True)):
            blocker = None
            if squat:
                blocker = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
                blocker.bind(wake_address(os.path.join(d, "Temp", "zdmail_S")))
            server = subprocess.Popen([os.path.join(d, "zdmail")], env={"PATH": "/usr/bin:/bin"},
                                      stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                      stderr=subprocess.PIPE)
            try:
                server.stderr.readline()
                rows.append((label,) + latency(d))
            finally:
                server.send_signal(signal.SIGTERM)
                server.wait(timeout=10)
                server.stderr.close()
                if blocker:
                    blocker.close()
    return rows


def measure_throughput():
    rows = []
    for mode in ("NormalMode", "ServerMode", "ServerThreadMode"):
        with WebServer("lighttpd", {"zdmail": ZDMAIL}, extra_files={"zdmail.ini": ini(mode)}) as s:
            lock = os.path.join(s.cgi_dir, "Temp", "zdmail_S.lock")
            try:
                url = s.base_url() + "/cgi-bin/zdmail?ScoreMessage=x"
                subprocess.run(["curl", "-s", "-o", "/dev/null", url], timeout=30)  # starts it
                out = subprocess.run(["wrk", "-t2", "-c20", "-d10s", url], capture_output=True,
                                     text=True, timeout=60).stdout
                rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
                errors = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
                rows.append((mode, rps, int(errors.group(1)) if errors else 0))
            finally:
                end_server(lock)
    return rows


def end_server(lock):
    if os.path.exists(lock):
        with open(lock) as f:
            words = f.read().split()
        if words and words[0].isdigit():
            try:
                os.kill(int(words[0]), signal.SIGTERM)
            except ProcessLookupError:
                pass


class HungMailServer:
    """Takes every connection on loopback and never sends a greeting."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(128)
        self.port = self.sock.getsockname()[1]
        self.conns = []
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stop.is_set():
            if select.select([self.sock], [], [], 0.1)[0]:
                self.conns.append(self.sock.accept()[0])

    def close(self):
        self.stop.set()
        self.thread.join(timeout=5)
        for conn in self.conns:
            conn.close()
        self.sock.close()


def post(port, i):
    body = urllib.parse.urlencode([("zdStudentEmail", "s%d@pupils.example" % i),
                                   ("QuizName", "Bench"), ("ScoreMessage", "n%d" % i),
                                   ("MailMarksTo", "marks@school.example")])
    start = time.perf_counter()
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=300)
    try:
        conn.request("POST", "/cgi-bin/zdmail", body=body,
                     headers={"Content-Type": "application/x-www-form-urlencoded"})
        resp = conn.getresponse()
        resp.read()
        return resp.status, time.perf_counter() - start
    finally:
        conn.close()


def measure_slowest_page():
    rows = []
    for mode in ("NormalMode", "ServerMode", "ServerThreadMode"):
        mail = HungMailServer()
        settings = ("[ServerSettings]\r\nCGIMode=%s\r\nSMTP=127.0.0.1\r\nRemotePort=%d\r\n"
                    "MailTimeout=6\r\nRateLimit=0\r\nAllowedRecipients=marks@school.example\r\n"
                    % (mode, mail.port)).encode()
        try:
            with WebServer("lighttpd", {"zdmail": ZDMAIL},
                           extra_files={"zdmail.ini": settings}) as s:
                lock = os.path.join(s.cgi_dir, "Temp", "zdmail_S.lock")
                try:
                    with concurrent.futures.ThreadPoolExecutor(40) as pool:
                        results = list(pool.map(lambda i: post(s.port, i), range(40)))
                    statuses = sorted(set(status for status, _ in results))
                    rows.append((mode, max(t for _, t in results), statuses))
                finally:
                    end_server(lock)
        finally:
            mail.close()
    return rows


def load_average():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def main():
    only = sys.argv[3] if len(sys.argv) > 3 else "all"
    print("load average before: %s (the machine may be shared)" % load_average())
    if only in ("all", "latency"):
        print("hand-over latency, %d requests each (ms)" % COUNT)
        for label, p50, p99 in measure_latency():
            print("  %-42s p50 %7.2f   p99 %7.2f" % (label, p50, p99))
        print("  load average: %s" % load_average())
    if only in ("all", "throughput"):
        print("lighttpd, wrk -t2 -c20 -d10s")
        for mode, rps, errors in measure_throughput():
            print("  %-18s %8.1f requests/s   non-2xx: %d" % (mode, rps, errors))
        print("  load average: %s" % load_average())
    if only in ("all", "slowest"):
        print("lighttpd, 40 posts at once, mail server never greets, MailTimeout=6")
        for mode, slowest, statuses in measure_slowest_page():
            print("  %-18s slowest page %6.2f s   statuses %s" % (mode, slowest, statuses))
        print("  load average: %s" % load_average())


if __name__ == "__main__":
    main()
