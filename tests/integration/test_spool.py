"""The mail spool with the real gateway: a result the student was thanked for is on disk until a
mail server has taken it. The gateway runs as a CGI child; aiosmtpd is the mail server that
works, a scripted raw peer the one that fails.
"""
import os
import re
import resource
import signal
import socket
import subprocess
import sys
import threading
import time
import unittest
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from gateway_util import (NOT_SENT_TEXT, TEACHER, GatewayDir, SmtpSink,  # noqa: E402
                          ini_text, outcome_page, page_lines, require_built, split_response,
                          thanks_page)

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
                deadline = time.monotonic() + 60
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


# A spool file of this quiz is over FULL_LIMIT bytes; the log stays far below it.
FULL_LIMIT = 16384
ESSAY = "x" * 30000


def file_size_limit():
    """In the child: files may not grow past FULL_LIMIT bytes, as on a full disk (the write fails,
    EFBIG where a full disk gives ENOSPC), and the signal that would end the process is ignored,
    as a write to a full disk sends none."""
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (FULL_LIMIT, FULL_LIMIT))


def make_symlink(gw):
    os.mkdir(os.path.join(gw.path, "elsewhere"), 0o700)
    os.symlink(os.path.join(gw.path, "elsewhere"), os.path.join(gw.path, "Spool"))


def make_open_to_others(gw):
    os.mkdir(os.path.join(gw.path, "Spool"))
    os.chmod(os.path.join(gw.path, "Spool"), 0o777)


def make_plain_file(gw):
    with open(os.path.join(gw.path, "Spool"), "wb"):
        pass


NOT_SENT_PAGE = outcome_page("Not sent", NOT_SENT_TEXT, "Planets", SCORE, charset="utf-8")


class NotKeptTest(SpoolCase):
    """A result that the spool cannot keep: with the mail server down the student is asked to
    send again (503) instead of thanked; with it up the mail goes and the student is thanked."""

    # name, setup, extra settings, limit in the child, first log line (None: only the
    # submission's), why it is lost
    CASES = [
        ("spool full", None, "", file_size_limit,
         r"Main: mail not spooled: File write error: File too large; sent without it",
         "the spool could not be written"),
        ("symbolic link", make_symlink, "", None,
         r"Main: mail not spooled: spool directory {spool} is a symbolic link; sent without it",
         "the spool could not be written"),
        ("writable by others", make_open_to_others, "", None,
         r"Main: mail not spooled: spool directory {spool} is writable by others \(mode 0777\); "
         r"sent without it", "the spool could not be written"),
        ("not a directory", make_plain_file, "", None,
         r"Main: mail not spooled: spool directory {spool} is not a directory; sent without it",
         "the spool could not be written"),
        ("SpoolDir=none", None, "SpoolDir=none\r\n", None, None,
         r"the spool is off \(SpoolDir=none\)"),
    ]

    def run_case(self, port, setup, extra, limit):
        gw = self.gateway(port, extra="Charset=utf-8\r\n" + extra)
        if setup:
            setup(gw)
        raw, _ = gw.run_cgi(quiz() + b"&Essay=" + ESSAY.encode(), preexec_fn=limit)
        head, body = split_response(raw)
        return gw, head, page_lines(body)

    def check_log(self, gw, first, outcome):
        lines = self.log_lines(gw)
        if first is not None:
            self.assertRegex(lines.pop(0),
                             r"\A%s\Z" % first.format(spool=re.escape(os.path.join(gw.path,
                                                                                    "Spool"))))
        line, = lines
        self.assertSubmissionLine(line, outcome, spooled=False)

    def test_server_down_answers_503(self):
        for name, setup, extra, limit, first, why in self.CASES:
            with self.subTest(name):
                gw, head, page = self.run_case(closed_port(), setup, extra, limit)
                self.assertEqual(head, ["HTTP/1.0 503 Service Unavailable",
                                        "content-type:text/html; charset=utf-8"])
                self.assertEqual(page, NOT_SENT_PAGE)
                self.check_log(gw, first,
                               r"not delivered: the mail server 127\.0\.0\.1 port \d+ refused "
                               r"the connection .*; %s, so this result is lost; the student is "
                               r"asked to send it again \(503\)" % why)

    def test_server_up_thanks(self):
        for name, setup, extra, limit, first, _ in self.CASES:
            with self.subTest(name), SmtpSink() as sink:
                gw, head, page = self.run_case(sink.port, setup, extra, limit)
                self.assertEqual(head, ["HTTP/1.0 200 OK",
                                        "content-type:text/html; charset=utf-8"])
                self.assertEqual(page, thanks_page(SCORE))
                mail, = sink.wait_mails(1)
                self.assertEqual(mail.rcpt_tos, [TEACHER])
                self.assertIn("Essay: " + ESSAY, mail.body_lines())
                self.check_log(gw, first, "delivered")

    def test_spooled_or_refused_still_thanks(self):
        # The other side of the line: a result the spool keeps (new/ or failed/) is thanked.
        cases = [("kept in new/", [], "new"),
                 ("refused into failed/", [GREET, OK, OK, b"550 5.1.1 no such user\r\n"],
                  "failed")]
        for name, script, sub in cases:
            with self.subTest(name):
                peer = RawPeer(script) if script else None
                try:
                    gw = self.gateway(peer.port if peer else closed_port())
                    raw, _ = gw.run_cgi(quiz())
                finally:
                    if peer:
                        peer.close()
                head, body = split_response(raw)
                self.assertEqual(head[0], "HTTP/1.0 200 OK")
                self.assertEqual(page_lines(body), thanks_page(SCORE))
                self.assertEqual(len(self.spool(gw, sub)), 1)

    def test_flush_refuses_an_unsafe_spool(self):
        for name, setup, logged in [
                ("symbolic link", make_symlink, "is a symbolic link"),
                ("writable by others", make_open_to_others, "is writable by others (mode 0777)")]:
            with self.subTest(name):
                gw = self.gateway(closed_port())
                setup(gw)
                code, out, err = self.run_option(gw, "--flush-spool")
                self.assertEqual((code, out), (1, ""))
                self.assertEqual(err, "zdmail --flush-spool: spool directory %s %s\n"
                                 % (os.path.join(gw.path, "Spool"), logged))


class CommandLineAndLogTest(SpoolCase):
    def test_commands_create_no_spool(self):
        for option in ["--list-spool", "--flush-spool"]:
            with self.subTest(option):
                gw = self.gateway(closed_port())
                code, out, err = self.run_option(gw, option)
                self.assertEqual((code, out, err),
                                 (0, "zdmail %s: nothing is spooled yet (%s does not exist)\n"
                                  % (option, os.path.join(gw.path, "Spool")), ""))
                self.assertEqual(sorted(os.listdir(gw.path)), ["zdmail", "zdmail.ini"])
                # The folder as the installation makes it, empty: the command works in it.
                os.mkdir(os.path.join(gw.path, "Spool"), 0o700)
                code, out, err = self.run_option(gw, option)
                self.assertEqual((code, err), (0, ""))
                self.assertEqual(out, "zdmail --flush-spool: 0 delivered, 0 waiting, 0 given up\n"
                                 if option == "--flush-spool" else "")

    @unittest.skipUnless(os.geteuid() == 0, "needs root to hand the spool to another user")
    def test_commands_run_as_another_user_name_the_owner_and_the_runuser_line(self):
        gw = self.gateway(closed_port())
        self.post(gw)
        spool = os.path.join(gw.path, "Spool")
        for root, dirs, files in os.walk(spool):
            for name in [root] + [os.path.join(root, f) for f in dirs + files]:
                os.chown(name, 65534, 65534)
        before = {sub: self.spool(gw, sub) for sub in ("new", "tmp", "failed")}
        log = gw.log_text()
        for option in ["--list-spool", "--flush-spool"]:
            with self.subTest(option):
                code, out, err = self.run_option(gw, option)
                self.assertEqual((code, out, err), (1, "", (
                    "zdmail %s: the spool %s belongs to nobody, and this runs as root: run it as "
                    "nobody: runuser -u nobody -- %s %s\n" % (option, spool, gw.program, option))))
                self.assertEqual({sub: self.spool(gw, sub) for sub in before}, before)
                self.assertEqual(gw.log_text(), log)

    def test_commands_stop_without_their_settings(self):
        cases = [("missing", None, "No such file or directory"),
                 ("a directory", os.mkdir, "Is a directory")]
        for option in ["--list-spool", "--flush-spool"]:
            for name, make, why in cases:
                with self.subTest(option=option, settings=name):
                    gw = self.gateway(closed_port())
                    # A mail waits: a command that went on would have something to do.
                    self.post(gw)
                    before = {sub: self.spool(gw, sub) for sub in ("new", "tmp", "failed")}
                    ini = os.path.join(gw.path, "zdmail.ini")
                    os.remove(ini)
                    if make:
                        make(ini)
                    log = gw.log_text()
                    code, out, err = self.run_option(gw, option)
                    self.assertEqual((code, out, err),
                                     (1, "", "zdmail %s: Cannot open file %s. %s\n"
                                      % (option, ini, why)))
                    self.assertEqual({sub: self.spool(gw, sub) for sub in before}, before)
                    self.assertEqual(gw.log_text(), log)

                    # Nothing spooled yet and no settings: still the settings' error, no Spool/.
                    gw = self.gateway(closed_port())
                    os.remove(os.path.join(gw.path, "zdmail.ini"))
                    if make:
                        make(os.path.join(gw.path, "zdmail.ini"))
                    code, _, err = self.run_option(gw, option)
                    self.assertEqual(code, 1)
                    self.assertIn(why, err)
                    self.assertFalse(os.path.lexists(os.path.join(gw.path, "Spool")))
                    self.assertFalse(os.path.lexists(os.path.join(gw.path, "Log")))

    def test_list_reads_only_the_headers(self):
        gw = self.gateway(closed_port())
        self.post(gw)
        name, = self.spool(gw, "new")
        # A 4 GiB sparse file beside it: read whole it would cost 4 GiB of memory.
        big = os.path.join(gw.path, "Spool", "new", "9999999999.M000000P1Q1R0.big")
        with open(os.path.join(gw.path, "Spool", "new", name), "rb") as f:
            header = f.read().partition(b"\n\n")[0] + b"\n\n"
        with open(big, "wb") as f:
            f.write(header)
            f.truncate(4 << 30)
        code, out, _ = self.run_option(gw, "--list-spool")
        self.assertEqual(code, 0)
        first, second = out.splitlines()
        self.assertRegex(first, r"\Awaiting %s  age \d+ s  attempts 1  to marks@school\.example  "
                                r"quiz \"Planets\"  last reason: .*refused the connection.*\Z"
                         % re.escape(name))
        self.assertRegex(second, r"\Awaiting 9999999999\.M000000P1Q1R0\.big  unreadable: spool "
                                 r"file: the message is not \d+ bytes long\Z")

    def test_spool_dir_setting(self):
        gw = self.gateway(closed_port(), extra="SpoolDir=queue/q1\r\n")
        os.mkdir(os.path.join(gw.path, "queue"))
        self.post(gw)
        self.assertEqual(len(os.listdir(os.path.join(gw.path, "queue", "q1", "new"))), 1)
        code, out, _ = self.run_option(gw, "--list-spool")
        self.assertEqual((code, out.count("\n")), (0, 1))


if __name__ == "__main__":
    unittest.main(verbosity=2)
