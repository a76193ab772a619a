"""Hand-over latency of the resident CGI server, and requests per second through lighttpd.

    nice -n 19 /usr/bin/python3 bench/resident_bench.py [build-dir] [count]

Latency: from starting a CGI process of zdmail (a GET with a ScoreMessage, no mail configured) to
having its whole response, p50 and p99 over `count` runs, for
  - NormalMode: the process serves the request itself;
  - resident server: a server started by hand takes the request (wake-up calls on);
  - resident server, polling only: the same, with the server's wake-up address taken by this
    script first, so that the server finds requests only at its 50 ms poll.
Throughput: wrk with 20 connections for 10 s against lighttpd running zdmail in NormalMode,
ServerMode and ServerThreadMode.
"""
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
                if os.path.exists(lock):
                    with open(lock) as f:
                        pid = f.read().strip()
                    if pid:
                        try:
                            os.kill(int(pid), signal.SIGTERM)
                        except ProcessLookupError:
                            pass
    return rows


def main():
    print("hand-over latency, %d requests each (ms)" % COUNT)
    for label, p50, p99 in measure_latency():
        print("  %-42s p50 %7.2f   p99 %7.2f" % (label, p50, p99))
    print("lighttpd, wrk -t2 -c20 -d10s")
    for mode, rps, errors in measure_throughput():
        print("  %-18s %8.1f requests/s   non-2xx: %d" % (mode, rps, errors))


if __name__ == "__main__":
    main()
