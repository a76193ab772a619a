"""The gateway as a FastCGI program behind nginx: zdmail --fastcgi on a Unix socket in a directory
of its own (run as the web server's user), nginx on a free loopback port, aiosmtpd or a mail
server that never answers. What the user sees is checked whole: the page, the mail as the SMTP
server got it, the log line, the spool, the files left behind.
"""
import glob
import http.client
import os
import pwd
import grp
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from gateway_util import (TEACHER, ZDMAIL, SmtpSink, ini_text, page_lines, require,  # noqa: E402
                          require_built, thanks_page, outcome_page, too_large_text)
from webservers import APACHE_MODULES, free_port, multipart_body, wait_for_port  # noqa: E402

AS_ROOT = os.geteuid() == 0
MAIL_TIMEOUT = 3


def run_as_server_user():
    if AS_ROOT:
        os.setgid(grp.getgrnam("www-data").gr_gid)
        os.setuid(pwd.getpwnam("www-data").pw_uid)


class SilentMailServer:
    """Accepts connections and never says a word, as a mail server that hangs."""

    def __enter__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(128)
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.conns = []
        self.running = True
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()
        return self

    def _accept(self):
        while self.running:
            try:
                conn, _ = self.sock.accept()
                self.conns.append(conn)
            except socket.timeout:
                pass
            except OSError:
                return

    def __exit__(self, *exc):
        self.running = False
        self.thread.join(timeout=5)
        for conn in self.conns:
            conn.close()
        self.sock.close()
        return False


class FastCgiSite:
    """zdmail serving FastCGI, and nginx passing /cgi-bin/zdmail to it."""

    def __init__(self, ini, keep_conn=True, request_buffering=True, server="nginx", keepalive=8):
        self.ini = ini
        self.server = server
        self.keep_conn = keep_conn
        self.keepalive = keepalive
        self.request_buffering = request_buffering
        self.procs = []

    def __enter__(self):
        self.tmp = tempfile.mkdtemp(prefix="zd-fastcgi-")
        os.chmod(self.tmp, 0o755)
        self.dir = os.path.join(self.tmp, "gateway")
        os.makedirs(os.path.join(self.dir, "Temp"))
        self.program = os.path.join(self.dir, "zdmail")
        shutil.copy(ZDMAIL, self.program)
        with open(os.path.join(self.dir, "zdmail.ini"), "wb") as f:
            f.write(self.ini)
        for sub in ("Log", "Spool"):
            os.makedirs(os.path.join(self.dir, sub))
        os.chmod(os.path.join(self.dir, "Temp"), 0o700)
        if AS_ROOT:
            uid, gid = pwd.getpwnam("www-data").pw_uid, grp.getgrnam("www-data").gr_gid
            for root, dirs, files in os.walk(self.dir):
                for name in [root] + [os.path.join(root, n) for n in dirs + files]:
                    os.chown(name, uid, gid)
        self.socket_path = os.path.join(self.dir, "zdmail.sock")
        self.gateway = self.start_gateway()
        self.port = free_port()
        self.web = self.start_nginx() if self.server == "nginx" else self.start_apache()
        return self

    def start_gateway(self):
        out = open(os.path.join(self.tmp, "zdmail.out"), "wb")
        proc = subprocess.Popen([self.program, "--fastcgi", "unix:" + self.socket_path],
                                cwd=self.dir, stdin=subprocess.DEVNULL, stdout=out,
                                stderr=subprocess.STDOUT, start_new_session=True,
                                preexec_fn=run_as_server_user)
        out.close()
        self.procs.append(proc)
        deadline = time.monotonic() + 60
        while not os.path.exists(self.socket_path):
            if proc.poll() is not None or time.monotonic() > deadline:
                raise AssertionError("zdmail --fastcgi did not listen: %s" % self.output())
            time.sleep(0.05)
        return proc

    def start_nginx(self):
        conf = os.path.join(self.tmp, "nginx")
        temp = os.path.join(conf, "temp")
        os.makedirs(temp)
        os.chmod(temp, 0o777)
        shutil.copy("/etc/nginx/fastcgi_params", conf)
        keep = ["keepalive %d;" % self.keepalive] if self.keep_conn else []
        lines = (["user www-data;"] if AS_ROOT else []) + [
            "daemon off;", "pid %s/nginx.pid;" % conf, "error_log %s/error.log;" % conf,
            "events {}", "http {", "  access_log off;", "  client_max_body_size 20m;"] + [
            "  %s_temp_path %s/%s;" % (k, temp, k)
            for k in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi")] + [
            "  upstream zdmail { server unix:%s; %s }" % (self.socket_path, " ".join(keep)),
            "  server {", "    listen 127.0.0.1:%d;" % self.port,
            "    location = /cgi-bin/zdmail {", "      include fastcgi_params;",
            "      fastcgi_keep_conn %s;" % ("on" if self.keep_conn else "off"),
            "      fastcgi_request_buffering %s;" % ("on" if self.request_buffering else "off"),
            "      fastcgi_pass zdmail;", "    }", "  }", "}"]
        with open(os.path.join(conf, "nginx.conf"), "w") as f:
            f.write("\n".join(lines) + "\n")
        out = open(os.path.join(self.tmp, "nginx.out"), "wb")
        proc = subprocess.Popen(["nginx", "-p", conf + "/", "-c", os.path.join(conf, "nginx.conf"),
                                 "-e", os.path.join(conf, "error.log")],
                                stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                                start_new_session=True)
        out.close()
        self.procs.append(proc)
        wait_for_port(self.port, proc)
        return proc

    def start_apache(self):
        conf = os.path.join(self.tmp, "apache")
        os.makedirs(conf)
        mods = [("mpm_prefork_module", "mod_mpm_prefork.so"),
                ("authz_core_module", "mod_authz_core.so"), ("proxy_module", "mod_proxy.so"),
                ("proxy_fcgi_module", "mod_proxy_fcgi.so")]
        reuse = " enablereuse=on" if self.keep_conn else " disablereuse=on"
        lines = ["LoadModule %s %s/%s" % (m, APACHE_MODULES, f) for m, f in mods] + [
            'ServerRoot "%s"' % conf, 'DefaultRuntimeDir "%s"' % conf,
            'PidFile "%s/apache2.pid"' % conf, "Listen 127.0.0.1:%d" % self.port,
            "ServerName localhost", 'ErrorLog "%s/error.log"' % conf,
            'ProxyPass "/cgi-bin/zdmail" "unix:%s|fcgi://localhost/"%s' % (self.socket_path,
                                                                           reuse)]
        if AS_ROOT:
            lines += ["User www-data", "Group www-data"]
        with open(os.path.join(conf, "apache2.conf"), "w") as f:
            f.write("\n".join(lines) + "\n")
        out = open(os.path.join(self.tmp, "apache.out"), "wb")
        proc = subprocess.Popen(["apache2", "-f", os.path.join(conf, "apache2.conf"),
                                 "-DFOREGROUND"], stdin=subprocess.DEVNULL, stdout=out,
                                stderr=subprocess.STDOUT, start_new_session=True)
        out.close()
        self.procs.append(proc)
        wait_for_port(self.port, proc)
        return proc

    def __exit__(self, *exc):
        for proc in reversed(self.procs):
            if proc.poll() is None:
                try:
                    os.killpg(proc.pid, signal.SIGTERM)
                    proc.wait(timeout=40)
                except (ProcessLookupError, subprocess.TimeoutExpired):
                    os.killpg(proc.pid, signal.SIGKILL)
                    proc.wait(timeout=10)
        if not os.environ.get("ZD_KEEP_TMP"):
            shutil.rmtree(self.tmp, ignore_errors=True)
        return False

    def output(self):
        text = ""
        for name in ("zdmail.out", "nginx.out", "nginx/error.log"):
            path = os.path.join(self.tmp, name)
            if os.path.exists(path):
                with open(path, "rb") as f:
                    text += f.read().decode(errors="replace")
        return text + self.log()

    def log(self):
        path = os.path.join(self.dir, "Log", "zdmail.Log")
        if not os.path.exists(path):
            return ""
        with open(path, "rb") as f:
            return f.read().decode("latin-1")

    def post(self, body, content_type="application/x-www-form-urlencoded", timeout=60):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            conn.request("POST", "/cgi-bin/zdmail", body=body,
                         headers={"Content-Type": content_type})
            resp = conn.getresponse()
            return resp.status, resp.getheader("Content-Type"), resp.read()
        finally:
            conn.close()

    def gateway_sockets(self):
        """The sockets the gateway holds open: its listener and its connections."""
        fd_dir = "/proc/%d/fd" % self.gateway.pid
        count = 0
        for name in os.listdir(fd_dir):
            try:
                if os.readlink(os.path.join(fd_dir, name)).startswith("socket:"):
                    count += 1
            except OSError:
                pass
        return count

    def leftovers(self):
        """Upload files left anywhere below the gateway's directory."""
        return glob.glob(os.path.join(self.dir, "**", "*.tmp"), recursive=True)

    def wait_log(self, pattern, seconds=60):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if re.search(pattern, self.log()):
                return
            time.sleep(0.05)
        raise AssertionError("log has no %r:\n%s" % (pattern, self.output()))


def log_lines(text):
    """The log's lines without their time and request number; a spool id reads ID, and the
    worker count of the start line is left to the pattern."""
    lines = []
    for line in text.split("\r\n")[:-1]:
        line = re.sub(r"\A\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,  \d{1,3} : ", "", line)
        line = re.sub(r"quiz mail [^ :]+:", "quiz mail ID:", line)
        lines.append(re.sub(r"\AFastCGI: serving with \d+ workers\Z",
                            r"FastCGI: serving with \\d+ workers", line))
    return lines


def quiz_fields(student="ann@pupils.example", quiz="Planets"):
    return [("MailMarksTo", TEACHER), ("QuizName", quiz), ("ScoreMessage", "You scored 3 of 4."),
            ("zdStudentEmail", student), ("Q1", "Mercury"), ("Q2", "Venus\r\nMars")]


class FastCgiNginxTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        require("nginx")
        require_built()

    def test_quiz_end_to_end_with_keep_conn_on_and_off(self):
        self.quiz_end_to_end("nginx")

    def quiz_end_to_end(self, server):
        for keep in (True, False):
            with self.subTest(keep_conn=keep), SmtpSink() as sink, \
                    FastCgiSite(ini_text(port=sink.port), keep_conn=keep, server=server) as site:
                for n in range(3):
                    quiz = "Planets %d" % n
                    status, content_type, page = site.post(
                        urllib.parse.urlencode(quiz_fields(quiz=quiz)))
                    self.assertEqual(status, 200, site.output())
                    self.assertEqual(content_type, "text/html; charset=iso-8859-1")
                    self.assertEqual(page_lines(page), thanks_page("You scored 3 of 4."))
                    mail = sink.wait_mails(n + 1)[n]
                    self.assertEqual(mail.mail_from, TEACHER)
                    self.assertEqual(mail.rcpt_tos, [TEACHER])
                    head = mail.raw.partition(b"\r\n\r\n")[0].decode("ascii").split("\r\n")
                    want = ['From: "ann@pupils.example via quiz" <%s>' % TEACHER,
                            "To: <%s>" % TEACHER, "Subject: %s" % quiz, "Mime-Version: 1.0",
                            "Content-Type: text/plain; charset=iso-8859-1",
                            "Content-Transfer-Encoding: quoted-printable",
                            "Reply-To: <ann@pupils.example>"]
                    self.assertEqual(head[:len(want)], want)
                    self.assertRegex(head[len(want)], r"\AX-Zdmail-Submission: \d+\.M\d+P")
                    self.assertRegex(head[len(want) + 1], r"\ADate: ")
                    self.assertRegex(head[len(want) + 2], r"\AMessage-ID: <[0-9a-f]{32}@")
                    self.assertEqual(len(head), len(want) + 3, head)
                    self.assertEqual(mail.body_lines(),
                                     ["QuizName: " + quiz, "ScoreMessage: You scored 3 of 4.",
                                      "zdStudentEmail: ann@pupils.example", "Q1: Mercury",
                                      "Q2: Venus", "Mars"])
                    site.wait_log(r'quiz mail \S+: quiz "%s", student "ann@pupils.example", '
                                  r"to %s: delivered\r\n\Z" % (re.escape(quiz),
                                                               re.escape(TEACHER)))
                # The administrator's view, whole: the start, and one line per submission; the
                # spool holds nothing.
                self.assertEqual(
                    log_lines(site.log()),
                    [r"FastCGI: serving with \d+ workers"] +
                    ['Main: quiz mail ID: quiz "Planets %d", student "ann@pupils.example", to %s: '
                     "delivered" % (n, TEACHER) for n in range(3)], site.output())
                for sub in ("new", "failed", "tmp"):
                    self.assertEqual(os.listdir(os.path.join(site.dir, "Spool", sub)), [])
                # Three requests in turn: with keep-conn the server holds a connection open to
                # the gateway between them (nginx one; Apache one per child process that
                # served); without it the gateway closed every one.
                if not keep:
                    # The gateway closes each connection just after its END_REQUEST, which the
                    # server may pass on first: a bounded wait for the close.
                    deadline = time.monotonic() + 60
                    while site.gateway_sockets() != 1 and time.monotonic() < deadline:
                        time.sleep(0.05)
                    self.assertEqual(site.gateway_sockets(), 1)
                elif server == "nginx":
                    self.assertEqual(site.gateway_sockets(), 2)
                else:
                    self.assertIn(site.gateway_sockets(), (2, 3, 4))

    def test_ten_megabyte_upload(self):
        with SmtpSink() as sink, FastCgiSite(ini_text(port=sink.port)) as site:
            body, content_type = multipart_body(
                [("MailMarksTo", TEACHER.encode()), ("QuizName", b"Big"),
                 ("file", b"\x00\xffzd" * (10 * 1024 * 1024 // 4), "big.bin",
                  "application/octet-stream")])
            status, _, page = site.post(body, content_type)
            self.assertEqual(status, 413, site.output())
            self.assertEqual(page_lines(page), outcome_page("Too large",
                                                            too_large_text(len(body), 60000)))
            site.wait_log(r"Content length exceeds AutoReadLimit\r\n")
            site.wait_log(r"over the read limit of 60000 bytes and was not read; mail not sent")
            # The answer went without the body, and the connection closed after it: the next
            # quiz is served (on a new one).
            status, _, page = site.post(urllib.parse.urlencode(quiz_fields()))
            self.assertEqual(status, 200)
            self.assertEqual(len(sink.wait_mails(1)), 1)
            self.assertEqual(site.leftovers(), [])

    def test_bodies_over_the_read_limit_get_the_whole_413_page(self):
        # Under nginx's own limit (client_max_body_size 20m here), over the gateway's.
        essay = urllib.parse.urlencode(quiz_fields() + [("Essay", "x" * 70000)]).encode()
        upload = multipart_body([(k, v.encode()) for k, v in quiz_fields()] +
                                [("file", bytes(range(256)) * 80000, "orbit.png", "image/png")])
        with SmtpSink() as sink, FastCgiSite(ini_text(port=sink.port)) as site:
            for name, body, content_type in [
                    ("a 70 KB essay", essay, "application/x-www-form-urlencoded"),
                    ("a 20 MB upload", upload[0], upload[1])]:
                with self.subTest(name):
                    status, _, page = site.post(body, content_type)
                    self.assertEqual(status, 413, site.output())
                    self.assertEqual(page_lines(page), outcome_page(
                        "Too large", too_large_text(len(body), 60000)))
            self.assertEqual(sink.greetings, 0)

    def test_client_gone_mid_upload_leaves_nothing_and_mails_nothing(self):
        with SmtpSink() as sink, FastCgiSite(ini_text(port=sink.port),
                                             request_buffering=False) as site:
            body, content_type = multipart_body(
                [(k, v.encode()) for k, v in quiz_fields()] +
                [("file", b"x" * 50000, "answers.txt", "text/plain")])
            client = socket.create_connection(("127.0.0.1", site.port), timeout=10)
            head = ("POST /cgi-bin/zdmail HTTP/1.1\r\nHost: x\r\nContent-Type: %s\r\n"
                    "Content-Length: %d\r\n\r\n" % (content_type, len(body))).encode()
            client.sendall(head + body[:len(body) - 5000])
            time.sleep(1)
            client.close()
            site.wait_log(r"request body ended after \d+ of %d bytes; request not served"
                          % len(body))
            self.assertEqual(site.leftovers(), [])
            time.sleep(1)
            self.assertEqual(sink.mails, [])
            self.assertNotIn("quiz mail", site.log())

    def test_fifty_posts_with_a_mail_server_that_never_answers(self):
        # The default worker count and MailTimeout (20 s): the pages must not wait for the mail
        # server, however few workers there are. (How fast they come is the benchmark's figure;
        # here only that none waits anywhere near the mail server's time-out.)
        extra = "RateLimit=0\r\n"
        with SilentMailServer() as silent, \
                FastCgiSite(ini_text(port=silent.port, extra=extra)) as site:
            results = [None] * 50

            def post(i):
                start = time.monotonic()
                try:
                    status, _, page = site.post(urllib.parse.urlencode(
                        quiz_fields(student="s%d@pupils.example" % i)))
                    results[i] = (status, page, time.monotonic() - start)
                except OSError as error:
                    results[i] = (None, repr(error), time.monotonic() - start)

            threads = [threading.Thread(target=post, args=(i,)) for i in range(50)]
            for t in threads:
                t.start()
            for t in threads:
                t.join(timeout=120)
            for i, (status, page, taken) in enumerate(results):
                self.assertEqual(status, 200, (i, page, site.output()))
                self.assertEqual(page_lines(page), thanks_page("You scored 3 of 4."))
                self.assertLess(taken, 5.0, i)
            # Every result is synced in the spool before its page; the deliveries wait on the
            # silent server when the program is stopped.
            self.assertGreater(len(silent.conns), 0)
            site.gateway.send_signal(signal.SIGTERM)
            self.assertEqual(site.gateway.wait(timeout=40), 0, site.output())
            new = os.path.join(site.dir, "Spool", "new")
            students = []
            for name in sorted(os.listdir(new)):
                with open(os.path.join(new, name), "rb") as f:
                    head, _, message = f.read().partition(b"\n\n")
                fields = dict(line.split(": ", 1) for line in head.decode().split("\n")[1:])
                self.assertEqual(head.split(b"\n")[0], b"ZDSPOOL 1")
                # The envelope sender is the school's; the student is in Reply-To.
                self.assertEqual((fields["Quiz"], fields["Sender"], fields["Recipient"]),
                                 ("Planets", TEACHER, TEACHER))
                self.assertIn(b"\r\nReply-To: <%s>\r\n" % fields["Student"].encode(), message)
                self.assertIn(b"\r\nX-Zdmail-Submission: %s\r\n" % name.encode(), message)
                self.assertEqual(int(fields["Size"]), len(message))
                self.assertIn(b"\r\n\r\nQuizName: Planets\r\n", message)
                students.append(fields["Student"])
            self.assertEqual(sorted(students),
                             sorted("s%d@pupils.example" % i for i in range(50)))
            self.assertNotIn("quiz mail", re.sub(r"quiz mail \S+: .*: not delivered yet: "
                                                 r"[^\r]*; kept in the spool for the next "
                                                 r"flush\r\n", "", site.log()))

            # Started again with a mail server that answers: each mail goes once.
            with SmtpSink() as sink:
                with open(os.path.join(site.dir, "zdmail.ini"), "wb") as f:
                    f.write(ini_text(port=sink.port, extra=extra))
                site.gateway = site.start_gateway()
                mails = sink.wait_mails(50, seconds=120)
                time.sleep(1)
                self.assertEqual(len(sink.mails), 50)
                self.assertEqual([m.mail_from for m in mails], [TEACHER] * 50)
                self.assertEqual(sorted(m.header("Reply-To") for m in mails),
                                 sorted("<%s>" % s for s in students))
                deadline = time.monotonic() + 60
                while os.listdir(new) and time.monotonic() < deadline:
                    time.sleep(0.1)
                self.assertEqual(os.listdir(new), [])
                self.assertEqual(len(re.findall(r"to %s: delivered by a flush \(attempt [12]\)"
                                                r"\r\n" % re.escape(TEACHER), site.log())), 50)

    def test_a_second_program_leaves_a_live_socket_alone(self):
        with SmtpSink() as sink, FastCgiSite(ini_text(port=sink.port)) as site:
            second = subprocess.run([site.program, "--fastcgi", "unix:" + site.socket_path],
                                    cwd=site.dir, stdin=subprocess.DEVNULL, capture_output=True,
                                    timeout=60, preexec_fn=run_as_server_user)
            self.assertEqual(second.returncode, 1)
            self.assertEqual(second.stderr.decode(),
                             "zdmail: StreamServer: another program listens on %s; it is left "
                             "alone (stop it first, or choose another path)\n" % site.socket_path)
            # The first serves on, through the same path.
            status, _, page = site.post(urllib.parse.urlencode(quiz_fields()))
            self.assertEqual(status, 200, site.output())
            self.assertEqual(len(sink.wait_mails(1)), 1)

    def test_many_kept_connections_on_four_workers_under_load(self):
        # More kept connections than workers, for 30 s at full speed: none of them is closed
        # under nginx, so it never answers for the program (502, 504).
        require("wrk")
        extra = "FastCgiWorkers=4\r\nRateLimit=0\r\n"
        with SmtpSink() as sink, FastCgiSite(ini_text(port=sink.port, extra=extra),
                                             keepalive=64) as site:
            script = os.path.join(site.tmp, "post.lua")
            with open(script, "w") as f:
                # No recipient: the thank-you page and no mail, so the load is the program's.
                f.write('wrk.method = "POST"\nwrk.body = "ScoreMessage=load"\n'
                        'wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"\n')
            run = subprocess.run(["wrk", "-t2", "-c64", "-d30s", "-s", script,
                                  "http://127.0.0.1:%d/cgi-bin/zdmail" % site.port],
                                 capture_output=True, timeout=120)
            out = run.stdout.decode()
            self.assertEqual(run.returncode, 0, out)
            self.assertRegex(out, r"\d+ requests in", out)
            self.assertNotIn("Non-2xx", out)
            self.assertNotRegex(out, r"Socket errors", out)
            with open(os.path.join(site.tmp, "nginx", "error.log")) as f:
                self.assertNotIn("upstream", f.read())
            self.assertEqual(sink.mails, [])

    def test_sighup_only_notes_itself(self):
        with SmtpSink() as sink, FastCgiSite(ini_text(port=sink.port)) as site:
            site.wait_log(r"FastCGI: serving with \d+ workers\r\n")
            site.gateway.send_signal(signal.SIGHUP)
            site.wait_log(r"FastCGI: SIGHUP: the log is reopened with its next line\r\n")
            self.assertIsNone(site.gateway.poll())
            status, _, _ = site.post(urllib.parse.urlencode(quiz_fields()))
            self.assertEqual(status, 200)
            self.assertEqual(len(sink.wait_mails(1)), 1)

    def test_sigterm_lets_the_requests_in_flight_end(self):
        extra = "MailTimeout=%d\r\nRateLimit=0\r\n" % MAIL_TIMEOUT
        with SilentMailServer() as silent, \
                FastCgiSite(ini_text(port=silent.port, extra=extra)) as site:
            results = []

            def post(i):
                results.append(site.post(urllib.parse.urlencode(
                    quiz_fields(student="t%d@pupils.example" % i))))

            threads = [threading.Thread(target=post, args=(i,)) for i in range(3)]
            for t in threads:
                t.start()
            deadline = time.monotonic() + 60
            while len(silent.conns) < 3 and time.monotonic() < deadline:
                time.sleep(0.05)
            self.assertEqual(len(silent.conns), 3, site.output())
            site.gateway.send_signal(signal.SIGTERM)
            for t in threads:
                t.join(timeout=60)
            self.assertEqual(site.gateway.wait(timeout=40), 0)
            self.assertEqual(len(results), 3)
            for status, _, page in results:
                self.assertEqual(status, 200)
                self.assertEqual(page_lines(page), thanks_page("You scored 3 of 4."))
            self.assertEqual(len(os.listdir(os.path.join(site.dir, "Spool", "new"))), 3)
            self.assertRegex(site.log(), r"FastCGI: stopped\r\n\Z")
            # Nobody listens any more: nginx answers for the gateway.
            status, _, _ = site.post(urllib.parse.urlencode(quiz_fields()))
            self.assertEqual(status, 502)


def fastcgi_exchange(address, params, body=b"", timeout=15):
    """One responder request straight to the application, as a web server sends it; the bytes of
    its STDOUT, or None when the application closed without an answer."""
    def record(kind, content=b""):
        pad = (8 - len(content) % 8) % 8
        return struct.pack(">BBHHBB", 1, kind, 1, len(content), pad, 0) + content + b"\0" * pad

    def pair(name, value):
        def length(n):
            return bytes([n]) if n < 128 else struct.pack(">I", n | 0x80000000)
        return length(len(name)) + length(len(value)) + name + value

    pairs = b"".join(pair(k.encode(), v.encode()) for k, v in params.items())
    data = (record(1, struct.pack(">HB5x", 1, 0)) + record(4, pairs) + record(4) +
            (record(5, body) if body else b"") + record(5))
    with socket.create_connection(address, timeout=timeout) as s:
        s.sendall(data)
        received = b""
        while True:
            try:
                chunk = s.recv(65536)
            except ConnectionResetError:
                return None  # closed with our request unread
            if not chunk:
                return None
            received += chunk
            out, rest = b"", received
            while len(rest) >= 8:
                _, kind, _, size, padding, _ = struct.unpack(">BBHHBB", rest[:8])
                if len(rest) < 8 + size + padding:
                    break
                if kind == 6:
                    out += rest[8:8 + size]
                elif kind == 3:
                    return out
                rest = rest[8 + size + padding:]


class FastCgiApacheTest(FastCgiNginxTest):
    """The same gateway behind Apache's mod_proxy_fcgi (enablereuse on and off)."""

    @classmethod
    def setUpClass(cls):
        require("apache2")
        require_built()

    def test_quiz_end_to_end_with_keep_conn_on_and_off(self):
        self.quiz_end_to_end("apache2")

    # The other cases are nginx's (its buffering, its keep-alive pool); Apache runs the quiz.
    test_ten_megabyte_upload = None
    test_client_gone_mid_upload_leaves_nothing_and_mails_nothing = None
    test_fifty_posts_with_a_mail_server_that_never_answers = None
    test_sigterm_lets_the_requests_in_flight_end = None
    test_sighup_only_notes_itself = None
    test_a_second_program_leaves_a_live_socket_alone = None
    test_many_kept_connections_on_four_workers_under_load = None


class FastCgiTcpTest(unittest.TestCase):
    """--fastcgi on a TCP address, with FCGI_WEB_SERVER_ADDRS naming who may connect."""

    @classmethod
    def setUpClass(cls):
        require_built()

    def serve(self, allowed, host="127.0.0.1"):
        tmp = tempfile.mkdtemp(prefix="zd-fastcgi-tcp-")
        self.addCleanup(shutil.rmtree, tmp, True)
        shutil.copy(ZDMAIL, os.path.join(tmp, "zdmail"))
        with open(os.path.join(tmp, "zdmail.ini"), "wb") as f:
            f.write(ini_text(port=1))  # without settings a request would get 503
        port = free_port()
        env = {"PATH": "/usr/bin:/bin", "FCGI_WEB_SERVER_ADDRS": allowed}
        proc = subprocess.Popen([os.path.join(tmp, "zdmail"), "--fastcgi", "%s:%d" % (host, port)],
                                cwd=tmp, env=env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        def stop():
            proc.send_signal(signal.SIGTERM)
            self.assertEqual(proc.wait(timeout=40), 0)
        self.addCleanup(stop)
        wait_for_port(port, proc)
        return tmp, port

    def log(self, tmp):
        with open(os.path.join(tmp, "Log", "zdmail.Log"), "rb") as f:
            return f.read().decode("latin-1")

    PARAMS = {"REQUEST_METHOD": "GET", "QUERY_STRING": "ScoreMessage=hi", "REMOTE_ADDR": "x"}

    def test_listed_address_is_served_others_refused(self):
        tmp, port = self.serve(" 192.0.2.1 , 127.0.0.1, localhost")
        out = fastcgi_exchange(("127.0.0.1", port), self.PARAMS)
        self.assertIsNotNone(out)
        self.assertIn(b"\r\n\r\n<html><HEAD><title>Thanks</title></HEAD><BODY>\r\nhi\r\n", out)
        # An entry no peer can match is reported when the program starts.
        self.assertEqual(log_lines(self.log(tmp))[:2], [
            "FastCGI: FCGI_WEB_SERVER_ADDRS entry 'localhost' is no IP address; no web server "
            "can match it", r"FastCGI: serving with \d+ workers"])

        # An unlisted peer: its connection is closed without a byte, five times over, and the
        # log has one line for it; the program serves on.
        tmp, port = self.serve("192.0.2.1")
        for _ in range(5):
            self.assertEqual(self.refused_exchange(port), b"")
        self.assertEqual(log_lines(self.log(tmp)), [
            r"FastCGI: serving with \d+ workers",
            "FastCgiServer: connection from 127.0.0.1 refused: not in FCGI_WEB_SERVER_ADDRS"])

    def refused_exchange(self, port):
        """Sends a request and reads until the program closes: the bytes it sent."""
        with socket.create_connection(("127.0.0.1", port), timeout=15) as s:
            got = b""
            try:
                s.sendall(struct.pack(">BBHHBB", 1, 1, 1, 8, 0, 0) + struct.pack(">HB5x", 1, 0))
                while True:
                    chunk = s.recv(65536)
                    if not chunk:
                        return got
                    got += chunk
            except (ConnectionResetError, BrokenPipeError):
                return got

    def test_an_address_beyond_loopback_needs_the_web_servers_named(self):
        tmp = tempfile.mkdtemp(prefix="zd-fastcgi-tcp-")
        self.addCleanup(shutil.rmtree, tmp, True)
        shutil.copy(ZDMAIL, os.path.join(tmp, "zdmail"))
        port = free_port()
        run = subprocess.run([os.path.join(tmp, "zdmail"), "--fastcgi", "0.0.0.0:%d" % port],
                             cwd=tmp, env={"PATH": "/usr/bin:/bin"}, stdin=subprocess.DEVNULL,
                             capture_output=True, timeout=60)
        self.assertEqual(run.returncode, 1)
        self.assertEqual(run.stderr.decode(),
                         "zdmail: --fastcgi 0.0.0.0:%d would take requests from any machine that "
                         "reaches it: set FCGI_WEB_SERVER_ADDRS to the web servers' addresses "
                         "(comma-separated), or listen on 127.0.0.1 or a unix: socket\n" % port)
        # Named, the same address is served to them.
        tmp, port = self.serve("127.0.0.1", host="0.0.0.0")
        self.assertIn(b"\r\nhi\r\n", fastcgi_exchange(("127.0.0.1", port), self.PARAMS))

    def test_fastcgi_without_an_address_says_so(self):
        run = subprocess.run([ZDMAIL, "--fastcgi"], stdin=subprocess.DEVNULL,
                             capture_output=True, timeout=60)
        self.assertEqual(run.returncode, 2)
        self.assertEqual(run.stderr.decode().split("\n")[:2],
                         ["zdmail: --fastcgi needs its ADDRESS", "Usage: zdmail [OPTION]"])


class FormEchoFastCgiTest(unittest.TestCase):
    """formecho started the FastCGI way: a listening socket as its standard input."""

    def test_echoes_a_post(self):
        formecho = os.path.join(os.path.dirname(ZDMAIL), "formecho")
        require_built(formecho)
        tmp = tempfile.mkdtemp(prefix="zd-formecho-")
        self.addCleanup(shutil.rmtree, tmp, True)
        shutil.copy(formecho, os.path.join(tmp, "formecho"))
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(16)
        proc = subprocess.Popen([os.path.join(tmp, "formecho")], cwd=tmp, stdin=listener,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                env={"PATH": "/usr/bin:/bin"})
        address = listener.getsockname()
        listener.close()

        def stop():
            proc.send_signal(signal.SIGTERM)
            self.assertEqual(proc.wait(timeout=40), 0)
        self.addCleanup(stop)
        body = b"QuizName=Moons&Q1=Io%20and%20Europa"
        out = fastcgi_exchange(address, {
            "REQUEST_METHOD": "POST", "CONTENT_TYPE": "application/x-www-form-urlencoded",
            "CONTENT_LENGTH": str(len(body))}, body)
        self.assertEqual(out, b"content-type:text/plain\r\n\r\n"
                              b"QuizName: Moons\r\nQ1: Io and Europa\r\n")


if __name__ == "__main__":
    unittest.main(verbosity=2)
