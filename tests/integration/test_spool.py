"""The mail spool with the real gateway: a result the student was thanked for is on disk until a
mail server has taken it. The gateway runs as a CGI child; aiosmtpd is the mail server that
works, a scripted raw peer the one that fails.
"""
import os
import re
import signal
import socket
import subprocess
import sys
import threading
import time
import unittest
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from gateway_util import (TEACHER, GatewayDir, SmtpSink, ini_text, page_lines,  # noqa: E402
                          require_built, split_response, thanks_page)

GREET, OK, GO, BYE = b"220 peer\r\n", b"250 ok\r\n", b"354 go\r\n", b"221 bye\r\n"
SCORE = "Ann, you scored 2 out of 2."


def quiz(answer="Mercury"):
    fields = [("MailMarksTo", TEACHER), ("zdStudentEmail", "ann@pupils.example"),
              ("QuizName", "Planets"), ("Q1", answer), ("ScoreMessage", SCORE)]
    return urllib.parse.urlencode(fields).encode()


def closed_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class RawPeer:
    """Answers one SMTP client from a script: entry 0 is the greeting, each later entry answers
    the next command (after a 354 reply: the whole message through CRLF.CRLF). "<silent>" answers
    nothing and holds the connection until the client goes or the peer is stopped."""

    def __init__(self, script):
        self.script = script
        self.received = b""
        self.data_seen = threading.Event()
        self.done = threading.Event()
        self.stop = threading.Event()
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(4)
        self.port = self.sock.getsockname()[1]
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        self.sock.settimeout(30)
        try:
            conn, _ = self.sock.accept()
        except OSError:
            self.done.set()
            return
        conn.settimeout(0.2)
        consumed = 0
        in_data = False
        try:
            for step in range(100):
                entry = self.script[step] if step < len(self.script) else "<silent>"
                if entry != "<silent>":
                    conn.sendall(entry)
                    in_data = entry.startswith(b"354")
                end = b"\r\n.\r\n" if in_data else b"\r\n"
                deadline = time.monotonic() + 30
                while self.received.find(end, consumed) < 0:
                    if self.stop.is_set() or time.monotonic() > deadline:
                        return
                    try:
                        chunk = conn.recv(65536)
                    except socket.timeout:
                        continue
                    if not chunk:
                        return
                    self.received += chunk
                consumed = self.received.find(end, consumed) + len(end)
                if in_data:
                    self.data_seen.set()
                    in_data = False
        finally:
            conn.close()
            self.done.set()

    def close(self):
        self.stop.set()
        self.done.wait(10)
        self.sock.close()


class SpoolCase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        require_built()

    def gateway(self, port, extra=""):
        gw = GatewayDir(ini_text(port=port, extra=extra)).__enter__()
        self.addCleanup(gw.__exit__, None, None, None)
        return gw

    def set_port(self, gw, port, extra=""):
        with open(os.path.join(gw.path, "zdmail.ini"), "wb") as f:
            f.write(ini_text(port=port, extra=extra))

    def post(self, gw, body=None):
        raw, taken = gw.run_cgi(body or quiz())
        self.assertEqual(page_lines(split_response(raw)[1]), thanks_page(SCORE))
        return taken

    def spool(self, gw, sub):
        return sorted(os.listdir(os.path.join(gw.path, "Spool", sub)))

    def run_option(self, gw, *args):
        proc = subprocess.run([gw.program, *args], cwd="/", env={"PATH": "/usr/bin:/bin"},
                              capture_output=True, timeout=120)
        return proc.returncode, proc.stdout.decode("latin-1"), proc.stderr.decode("latin-1")

    def log_lines(self, gw):
        return [line.split(" : ", 1)[1] for line in gw.log_text().split("\r\n") if line]

    def assertSubmissionLine(self, line, outcome_pattern, spooled=True):
        ident = r"\d+\.M\d{6}P\d+Q\d+R[0-9a-f]{16}\.\S+" if spooled else r"\(not spooled\)"
        self.assertRegex(line, r"\AMain: quiz mail %s: quiz \"Planets\", student "
                               r"\"ann@pupils\.example\", to marks@school\.example: %s\Z"
                         % (ident, outcome_pattern))


class DownThenFlushTest(SpoolCase):
    def test_server_down_then_flush_delivers_once(self):
        gw = self.gateway(closed_port())
        self.post(gw)
        waiting = self.spool(gw, "new")
        self.assertEqual(len(waiting), 1)
        self.assertEqual(oct(os.stat(os.path.join(gw.path, "Spool", "new", waiting[0])).st_mode
                             & 0o777), "0o600")
        self.assertEqual(self.spool(gw, "tmp"), [])
        line, = self.log_lines(gw)
        self.assertSubmissionLine(line, r"not delivered yet: the mail server 127\.0\.0\.1 port \d+ "
                                        r"refused the connection .*; kept in the spool for the "
                                        r"next flush")
        self.assertIn(waiting[0], line)

        with SmtpSink() as sink:
            self.set_port(gw, sink.port)
            code, out, err = self.run_option(gw, "--flush-spool")
            self.assertEqual((code, out, err),
                             (0, "zdmail --flush-spool: 1 delivered, 0 waiting, 0 given up\n", ""))
            mail, = sink.wait_mails(1)
            self.assertEqual(mail.rcpt_tos, [TEACHER])
            self.assertEqual(mail.header("Subject").strip(), "Planets")
            self.assertIn("Q1: Mercury", mail.body_lines())
            self.assertEqual(self.spool(gw, "new"), [])
            # A second flush finds nothing: delivered exactly once.
            code, out, _ = self.run_option(gw, "--flush-spool")
            self.assertEqual((code, out),
                             (0, "zdmail --flush-spool: 0 delivered, 0 waiting, 0 given up\n"))
            time.sleep(0.3)
            self.assertEqual(len(sink.mails), 1)
        self.assertSubmissionLine(self.log_lines(gw)[1], r"delivered by a flush \(attempt 2\)")


class SilentServerTest(SpoolCase):
    def test_page_within_mail_timeout(self):
        cases = [
            ("greeting", ["<silent>"], "at the greeting"),
            ("end of data", [GREET, OK, OK, OK, GO, "<silent>"], "at the end of the data"),
        ]
        for name, script, step in cases:
            with self.subTest(name):
                peer = RawPeer(script)
                try:
                    gw = self.gateway(peer.port, extra="MailTimeout=2\r\n")
                    taken = self.post(gw)
                finally:
                    peer.close()
                self.assertLess(taken, 2 + 1)
                self.assertGreaterEqual(taken, 1.9)
                self.assertEqual(len(self.spool(gw, "new")), 1)
                line, = self.log_lines(gw)
                self.assertSubmissionLine(
                    line, r"not delivered yet: no answer from the mail server 127\.0\.0\.1 port "
                          r"\d+ within 2 s \(MailTimeout\) %s; kept in the spool for the next "
                          r"flush" % step)


class KilledDuringDataTest(SpoolCase):
    def test_killed_process_leaves_the_mail_for_the_flush(self):
        peer = RawPeer([GREET, OK, OK, OK, GO, "<silent>"])
        gw = self.gateway(peer.port)
        body = quiz()
        env = {"PATH": "/usr/bin:/bin", "SERVER_SOFTWARE": "zdtest/1.0",
               "GATEWAY_INTERFACE": "CGI/1.1", "REQUEST_METHOD": "POST",
               "CONTENT_TYPE": "application/x-www-form-urlencoded",
               "CONTENT_LENGTH": str(len(body)), "SCRIPT_NAME": "/cgi-bin/zdmail"}
        proc = subprocess.Popen([gw.program], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL, env=env, cwd=gw.path)
        try:
            proc.stdin.write(body)
            proc.stdin.close()
            self.assertTrue(peer.data_seen.wait(20), "the message never reached the peer")
        finally:
            proc.send_signal(signal.SIGKILL)
            proc.wait(10)
            peer.close()
        self.assertEqual(len(self.spool(gw, "new")), 1)
        with SmtpSink() as sink:
            self.set_port(gw, sink.port)
            code, out, _ = self.run_option(gw, "--flush-spool")
            self.assertEqual((code, out),
                             (0, "zdmail --flush-spool: 1 delivered, 0 waiting, 0 given up\n"))
            mail, = sink.wait_mails(1)
        self.assertIn("Q1: Mercury", mail.body_lines())
        # The mail the server took is the very one the killed process had started to send.
        message_id = re.search(rb"\r\nMessage-ID: (\S+)\r\n", peer.received).group(1)
        self.assertEqual(mail.header("Message-ID").encode(), message_id)
        self.assertEqual(self.spool(gw, "new"), [])


class RefusalsTest(SpoolCase):
    def test_451_waits_with_back_off(self):
        reply = b"451 4.3.0 mailbox busy\r\n"
        peer = RawPeer([GREET, OK, OK, reply])
        gw = self.gateway(peer.port)
        self.post(gw)
        peer.close()
        self.assertEqual(len(self.spool(gw, "new")), 1)
        self.assertSubmissionLine(
            self.log_lines(gw)[0],
            r"not delivered yet: the mail server 127\.0\.0\.1 port \d+ rejected a recipient "
            r"\(RCPT TO\) with \"451 4\.3\.0 mailbox busy\"; kept in the spool for the next flush")

        peer = RawPeer([GREET, OK, OK, reply])
        self.set_port(gw, peer.port)
        code, out, _ = self.run_option(gw, "--flush-spool")
        peer.close()
        self.assertEqual((code, out),
                         (75, "zdmail --flush-spool: 0 delivered, 1 waiting, 0 given up\n"))
        self.assertSubmissionLine(self.log_lines(gw)[1],
                                  r"still not delivered \(attempt 2\): .*\"451 4\.3\.0 mailbox "
                                  r"busy\"; next attempt in 1 min")
        code, out, _ = self.run_option(gw, "--list-spool")
        self.assertEqual(code, 0)
        self.assertRegex(out, r"\Awaiting \S+  age \d+ s  attempts 2  next in (59 s|1 min)  to "
                              r"marks@school\.example  quiz \"Planets\"  last reason: the mail "
                              r"server 127\.0\.0\.1 port \d+ rejected a recipient \(RCPT TO\) "
                              r"with \\\"451 4\.3\.0 mailbox busy\\\"\n\Z")
        # Not due yet: a flush right away leaves it alone and makes no connection.
        code, out, _ = self.run_option(gw, "--flush-spool")
        self.assertEqual((code, out),
                         (75, "zdmail --flush-spool: 0 delivered, 1 waiting, 0 given up\n"))
        self.assertEqual(len(self.log_lines(gw)), 2)

    def test_550_fails_at_once(self):
        peer = RawPeer([GREET, OK, OK, b"550 5.1.1 <marks@school.example>: no such user\r\n"])
        gw = self.gateway(peer.port)
        self.post(gw)
        peer.close()
        self.assertEqual(self.spool(gw, "new"), [])
        self.assertEqual(len(self.spool(gw, "failed")), 1)
        self.assertSubmissionLine(
            self.log_lines(gw)[0],
            r"refused: the mail server 127\.0\.0\.1 port \d+ rejected a recipient \(RCPT TO\) "
            r"with \"550 5\.1\.1 <marks@school\.example>: no such user\"; moved to .*/Spool/failed/")
        code, out, _ = self.run_option(gw, "--list-spool")
        self.assertEqual(code, 0)
        self.assertRegex(out, r"\Afailed \S+  age \d+ s  attempts 1  to marks@school\.example  "
                              r"quiz \"Planets\"  last reason: .*550 5\.1\.1 "
                              r"<marks@school\.example>: no such user.*\n\Z")
        # Nothing waits: the flush has nothing to do.
        code, out, _ = self.run_option(gw, "--flush-spool")
        self.assertEqual((code, out),
                         (0, "zdmail --flush-spool: 0 delivered, 0 waiting, 0 given up\n"))

    def test_older_than_spool_max_age_is_given_up(self):
        gw = self.gateway(closed_port())
        self.post(gw)
        name, = self.spool(gw, "new")
        path = os.path.join(gw.path, "Spool", "new", name)
        with open(path, "rb") as f:
            text = f.read()
        six_days_ago = int(time.time()) - 6 * 86400
        with open(path, "wb") as f:
            f.write(re.sub(rb"Created: \d+", b"Created: %d" % six_days_ago, text, count=1))
        code, out, _ = self.run_option(gw, "--flush-spool")
        self.assertEqual((code, out),
                         (0, "zdmail --flush-spool: 0 delivered, 0 waiting, 1 given up\n"))
        self.assertEqual(self.spool(gw, "failed"), [name])
        self.assertSubmissionLine(
            self.log_lines(gw)[1],
            r"given up after 6 days 0 h \(SpoolMaxAge 5 days\) \(attempt 2\): the mail server "
            r".* refused the connection .*; moved to .*/Spool/failed/")


class ConcurrentFlushTest(SpoolCase):
    def test_two_flushes_deliver_each_mail_once(self):
        gw = self.gateway(closed_port())
        count = 50
        for i in range(count):
            self.post(gw, quiz("answer-%02d" % i))
        self.assertEqual(len(self.spool(gw, "new")), count)
        with SmtpSink() as sink:
            self.set_port(gw, sink.port)
            procs = [subprocess.Popen([gw.program, "--flush-spool"], cwd="/",
                                      env={"PATH": "/usr/bin:/bin"}, stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE) for _ in range(2)]
            results = [p.communicate(timeout=120) + (p.returncode,) for p in procs]
            sink.wait_mails(count)
            time.sleep(0.5)
            answers = sorted(line for m in sink.mails for line in m.body_lines()
                             if line.startswith("Q1: "))
        self.assertEqual(answers, ["Q1: answer-%02d" % i for i in range(count)])
        delivered = 0
        for out, err, code in results:
            self.assertEqual((code, err), (0, b""))
            delivered += int(re.match(rb"zdmail --flush-spool: (\d+) delivered, 0 waiting, "
                                      rb"0 given up\n\Z", out).group(1))
        self.assertEqual(delivered, count)
        self.assertEqual(self.spool(gw, "new"), [])


class UnsafeSpoolTest(SpoolCase):
    def test_unsafe_directory_refused_mail_still_sent(self):
        cases = [("symbolic link", "is a symbolic link"),
                 ("writable by others", "is writable by others (mode 0777)")]
        for name, logged in cases:
            with self.subTest(name), SmtpSink() as sink:
                gw = self.gateway(sink.port)
                spool = os.path.join(gw.path, "Spool")
                if name == "symbolic link":
                    os.mkdir(os.path.join(gw.path, "elsewhere"), 0o700)
                    os.symlink(os.path.join(gw.path, "elsewhere"), spool)
                else:
                    os.mkdir(spool)
                    os.chmod(spool, 0o777)
                self.post(gw)
                sink.wait_mails(1)
                first, second = self.log_lines(gw)
                self.assertEqual(first, "Main: mail not spooled: spool directory %s %s; sent "
                                        "without it" % (spool, logged))
                self.assertSubmissionLine(second, "delivered", spooled=False)
                code, out, err = self.run_option(gw, "--flush-spool")
                self.assertEqual((code, out), (1, ""))
                self.assertEqual(err, "zdmail --flush-spool: spool directory %s %s\n"
                                 % (spool, logged))


class CommandLineAndLogTest(SpoolCase):
    def test_spool_off_says_the_result_is_lost(self):
        gw = self.gateway(closed_port(), extra="SpoolDir=none\r\n")
        self.post(gw)
        self.assertFalse(os.path.exists(os.path.join(gw.path, "Spool")))
        self.assertSubmissionLine(self.log_lines(gw)[0],
                                  r"not delivered: .* refused the connection .*; the spool is off "
                                  r"\(SpoolDir=none\), so this result is lost", spooled=False)

    def test_spool_dir_setting(self):
        gw = self.gateway(closed_port(), extra="SpoolDir=queue/q1\r\n")
        os.mkdir(os.path.join(gw.path, "queue"))
        self.post(gw)
        self.assertEqual(len(os.listdir(os.path.join(gw.path, "queue", "q1", "new"))), 1)
        code, out, _ = self.run_option(gw, "--list-spool")
        self.assertEqual((code, out.count("\n")), (0, 1))


if __name__ == "__main__":
    unittest.main(verbosity=2)
