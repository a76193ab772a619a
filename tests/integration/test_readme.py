"""The README's deployment snippets, pasted as they stand: the install commands, then each web
server's snippet (Apache, lighttpd, nginx with fcgiwrap) in a fresh configuration of that server
on a free loopback port, and the quiz posted through it. The snippets are read from README.md, so
the README and this test cannot drift apart.

Only the paths and the port are changed: /srv/quiz becomes a temporary directory, port 80 and the
fcgiwrap socket become the test's own.
"""
import grp
import http.client
import os
import pwd
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from gateway_util import SOURCE_DIR, ZDMAIL, SmtpSink, require, require_built  # noqa: E402
from webservers import APACHE_MODULES, free_port, wait_for_port  # noqa: E402

HOST = "quiz.school.example"
TEACHER = "marks@school.example"  # the sample quiz's MailMarksTo
NAME = "\u0141ukasz \u017b\u00f3\u0142\u0107 \u674e"
AS_ROOT = os.geteuid() == 0
SERVER_USER = "www-data" if AS_ROOT else pwd.getpwuid(os.geteuid()).pw_name


def readme_snippet(name):
    """The fenced block that follows "<!-- snippet: name -->" in README.md."""
    with open(os.path.join(SOURCE_DIR, "README.md"), encoding="utf-8") as f:
        text = f.read()
    match = re.search(r"<!-- snippet: %s -->\n```[a-z0-9]*\n(.*?)\n```\n" % re.escape(name),
                      text, re.S)
    if not match:
        raise AssertionError("README.md has no snippet %r" % name)
    return match.group(1) + "\n"


def replace_once(text, old, new):
    if old not in text:
        raise AssertionError("snippet no longer holds %r" % old)
    return text.replace(old, new)


def run_as_server_user():
    if AS_ROOT:
        os.setgid(grp.getgrnam("www-data").gr_gid)
        os.setuid(pwd.getpwnam("www-data").pw_uid)


class ReadmeDeployment:
    KIND = None  # the README snippet's name and the server's program

    @classmethod
    def setUpClass(cls):
        require(cls.PROGRAM)
        require_built()

    def setUp(self):
        self.procs = []
        self.tmp = tempfile.mkdtemp(prefix="zd-readme-%s-" % self.KIND)
        os.chmod(self.tmp, 0o755)
        self.root = os.path.join(self.tmp, "quiz")
        self.conf = os.path.join(self.tmp, "conf")
        self.run_dir = os.path.join(self.tmp, "run")
        os.makedirs(self.conf)
        os.makedirs(self.run_dir)
        os.chmod(self.run_dir, 0o777)
        self.port = free_port()
        self.sink = SmtpSink().__enter__()

    def tearDown(self):
        for proc in reversed(self.procs):
            if proc.poll() is None:
                try:
                    os.killpg(proc.pid, signal.SIGTERM)
                    proc.wait(timeout=10)
                except (ProcessLookupError, subprocess.TimeoutExpired):
                    os.killpg(proc.pid, signal.SIGKILL)
                    proc.wait(timeout=10)
        self.sink.__exit__(None, None, None)
        if not os.environ.get("ZD_KEEP_TMP"):
            shutil.rmtree(self.tmp, ignore_errors=True)

    def paths(self, text):
        return text.replace("/srv/quiz", self.root)

    def install(self):
        script = self.paths(readme_snippet("install"))
        script = replace_once(script, "build/zdmail", ZDMAIL)
        if not AS_ROOT:
            script = replace_once(script, "-o www-data -g www-data ", "")
        proc = subprocess.run(["bash", "-euo", "pipefail", "-c", script], cwd=SOURCE_DIR,
                              capture_output=True, timeout=60)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        # Step 2 of the README: the mail server and the allowed recipient.
        ini_path = os.path.join(self.root, "cgi-bin", "zdmail.ini")
        with open(ini_path, encoding="utf-8") as f:
            ini = f.read()
        for key, value in (("SMTP", "127.0.0.1"), ("RemotePort", str(self.sink.port)),
                           ("AllowedRecipients", TEACHER)):
            ini, count = re.subn(r"(?m)^%s=.*$" % key, "%s=%s" % (key, value), ini)
            self.assertEqual(count, 1, key)
        with open(ini_path, "w", encoding="utf-8") as f:
            f.write(ini)

    def start(self, cmd, **kw):
        log = open(os.path.join(self.tmp, "%s.out" % os.path.basename(cmd[0])), "wb")
        proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                                start_new_session=True, **kw)
        log.close()
        self.procs.append(proc)
        return proc

    def server_output(self):
        out = []
        for d in (self.tmp, self.run_dir):
            for name in sorted(os.listdir(d)):
                if name.endswith((".out", ".log")):
                    with open(os.path.join(d, name), "rb") as f:
                        out.append(f.read().decode(errors="replace"))
        return "".join(out)

    def request(self, method, path, body=None, headers=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
        try:
            conn.request(method, path, body=body, headers=dict(headers or {}, Host=HOST))
            resp = conn.getresponse()
            return resp.status, resp.getheader("Content-Type"), resp.read()
        finally:
            conn.close()

    def test_quiz_through_the_readme_snippet(self):
        self.install()
        server = self.start_server(self.paths(readme_snippet(self.KIND)))
        try:
            wait_for_port(self.port, server)
        except RuntimeError as error:
            raise AssertionError("%s\n%s" % (error, self.server_output())) from None

        status, _, quiz = self.request("GET", "/quiz.html")
        self.assertEqual(status, 200, quiz)
        self.assertIn(b'action="/cgi-bin/zdmail"', quiz)

        score = NAME + ", you scored 4 out of 4."
        fields = [("MailMarksTo", TEACHER), ("QuizName", "Solar System Quiz"),
                  ("ScoreMessage", score), ("StudentName", NAME),
                  ("zdStudentEmail", "lukasz@pupils.example"), ("website", ""), ("Q1", "Mercury")]
        status, content_type, page = self.request(
            "POST", "/cgi-bin/zdmail", body=urllib.parse.urlencode(fields, encoding="utf-8"),
            headers={"Content-Type": "application/x-www-form-urlencoded",
                     "Referer": "http://%s/quiz.html?class=4b&term=2" % HOST})
        self.assertEqual(status, 200, page)
        self.assertEqual(content_type.replace(" ", ""), "text/html;charset=utf-8")
        text = page.decode("utf-8")
        self.assertIn('<p id="score">%s</p>' % score, text)
        # The link leads back to the page that posted, escaped.
        self.assertIn('href="http://%s/quiz.html?class=4b&amp;term=2"' % HOST, text)

        mail, = self.sink.wait_mails(1)
        self.assertEqual(mail.rcpt_tos, [TEACHER])
        body = mail.message.get_payload(decode=True).decode("utf-8")
        self.assertIn("StudentName: %s\r\n" % NAME, body)
        # A long-running program writes the submission's line once the delivery is over, which
        # may be just after the page: a bounded wait for it.
        deadline = time.monotonic() + 60
        while True:
            with open(os.path.join(self.root, "cgi-bin", "Log", "zdmail.Log"), "rb") as f:
                log = f.read().decode("utf-8")
            if "quiz mail" in log or time.monotonic() > deadline:
                break
            time.sleep(0.05)
        self.assertRegex(log, r"quiz mail \S+: .*: delivered\r\n$")
        # The count of mails per client lives in the Temp folder the install made.
        self.assertTrue(os.path.isfile(os.path.join(self.root, "cgi-bin", "Temp", "zdmail.rate")))

    def start_nginx(self, snippet):
        # Debian's nginx.conf: its includes (mime.types, fastcgi_params), sites-enabled.
        for name in ("mime.types", "fastcgi_params"):
            shutil.copy(os.path.join("/etc/nginx", name), self.conf)
        os.makedirs(os.path.join(self.conf, "sites-enabled"))
        with open(os.path.join(self.conf, "sites-enabled", "quiz"), "w") as f:
            f.write(snippet)
        temp = os.path.join(self.run_dir, "temp")
        os.makedirs(temp)
        os.chmod(temp, 0o777)
        lines = ["daemon off;", "pid %s/nginx.pid;" % self.run_dir,
                 "error_log %s/error.log;" % self.run_dir, "events {}", "http {",
                 "  include mime.types;", "  default_type application/octet-stream;",
                 "  access_log off;"] + [
                 "  %s_temp_path %s/%s;" % (k, temp, k)
                 for k in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi")] + [
                 "  include sites-enabled/*;", "}"]
        if AS_ROOT:
            lines.insert(0, "user www-data;")
        with open(os.path.join(self.conf, "nginx.conf"), "w") as f:
            f.write("\n".join(lines) + "\n")
        return self.start(["nginx", "-p", self.conf + "/", "-c",
                           os.path.join(self.conf, "nginx.conf"), "-e",
                           os.path.join(self.run_dir, "error.log")])

    def start_units(self):
        """The README's two systemd units, run as systemd runs them: the socket unit's socket
        opened with its owner and mode, the service's program started with it as standard input,
        as the service's user."""
        socket_unit = self.units(readme_snippet("fastcgi-socket-unit"))
        service_unit = self.units(readme_snippet("fastcgi-service-unit"))
        path = re.search(r"(?m)^ListenStream=(.*)$", socket_unit).group(1)
        mode = int(re.search(r"(?m)^SocketMode=(.*)$", socket_unit).group(1), 8)
        self.assertEqual(re.search(r"(?m)^SocketUser=(.*)$", socket_unit).group(1), "www-data")
        self.assertEqual(re.search(r"(?m)^User=(.*)$", service_unit).group(1), "www-data")
        self.assertIn("StandardInput=socket\n", service_unit)
        program = re.search(r"(?m)^ExecStart=(.*)$", service_unit).group(1)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        listener.bind(path)
        os.chmod(path, mode)
        if AS_ROOT:
            os.chown(path, pwd.getpwnam("www-data").pw_uid, grp.getgrnam("www-data").gr_gid)
        listener.listen(16)
        log = open(os.path.join(self.tmp, "zdmail.out"), "wb")
        proc = subprocess.Popen(program.split(), stdin=listener.fileno(), stdout=log,
                                stderr=subprocess.STDOUT, start_new_session=True,
                                preexec_fn=run_as_server_user)
        log.close()
        listener.close()
        self.procs.append(proc)
        return path

    def units(self, text):
        return self.paths(text).replace("/run/zdmail", os.path.join(self.run_dir, "zdmail"))


class ApacheReadmeTest(ReadmeDeployment, unittest.TestCase):
    KIND = "apache2"
    PROGRAM = "apache2"

    MODULES = [("cgid_module", "mod_cgid.so")]

    def start_server(self, snippet):
        snippet = replace_once(snippet, "<VirtualHost *:80>", "<VirtualHost *:%d>" % self.port)
        # Debian's apache2.conf and the modules the README enables (a2enmod cgid), nothing more.
        mods = [("mpm_prefork_module", "mod_mpm_prefork.so"), ("authz_core_module",
                "mod_authz_core.so"), ("alias_module", "mod_alias.so"),
                ("mime_module", "mod_mime.so"), ("dir_module", "mod_dir.so")] + self.MODULES
        lines = ["LoadModule %s %s/%s" % (m, APACHE_MODULES, f) for m, f in mods] + [
            'ServerRoot "%s"' % self.conf, 'DefaultRuntimeDir "%s"' % self.run_dir,
            'PidFile "%s/apache2.pid"' % self.run_dir, 'ScriptSock "%s/cgisock"' % self.run_dir,
            "Listen 127.0.0.1:%d" % self.port, "ServerName localhost",
            'ErrorLog "%s/error.log"' % self.run_dir, "TypesConfig /etc/mime.types",
            "<Directory />", "  AllowOverride None", "  Require all denied", "</Directory>",
            "IncludeOptional sites-enabled/*.conf"]
        if AS_ROOT:
            lines += ["User www-data", "Group www-data"]
        os.makedirs(os.path.join(self.conf, "sites-enabled"))
        with open(os.path.join(self.conf, "sites-enabled", "quiz.conf"), "w") as f:
            f.write(snippet)
        with open(os.path.join(self.conf, "apache2.conf"), "w") as f:
            f.write("\n".join(lines) + "\n")
        return self.start(["apache2", "-f", os.path.join(self.conf, "apache2.conf"),
                           "-DFOREGROUND"])


class LighttpdReadmeTest(ReadmeDeployment, unittest.TestCase):
    KIND = "lighttpd"
    PROGRAM = "lighttpd"

    def start_server(self, snippet):
        docroot = os.path.join(self.tmp, "html")
        os.makedirs(docroot)
        # Debian's lighttpd.conf: its modules, a default document root, conf-enabled included.
        lines = [
            'server.modules = ("mod_indexfile", "mod_access", "mod_alias", "mod_redirect")',
            'server.document-root = "%s"' % docroot,
            'server.bind = "127.0.0.1"', "server.port = %d" % self.port,
            'server.errorlog = "%s/error.log"' % self.run_dir,
            'server.pid-file = "%s/lighttpd.pid"' % self.run_dir,
            'index-file.names = ("index.html")',
            'mimetype.assign = (".html" => "text/html", ".css" => "text/css")',
            'include "conf-enabled/*.conf"',
            'server.modules += ("mod_dirlisting", "mod_staticfile")']
        if AS_ROOT:
            lines += ['server.username = "www-data"', 'server.groupname = "www-data"']
        os.makedirs(os.path.join(self.conf, "conf-enabled"))
        with open(os.path.join(self.conf, "conf-enabled", "90-quiz.conf"), "w") as f:
            f.write(snippet)
        with open(os.path.join(self.conf, "lighttpd.conf"), "w") as f:
            f.write("\n".join(lines) + "\n")
        return self.start(["lighttpd", "-D", "-f", os.path.join(self.conf, "lighttpd.conf")])


class NginxReadmeTest(ReadmeDeployment, unittest.TestCase):
    KIND = "nginx"
    PROGRAM = "nginx"

    @classmethod
    def setUpClass(cls):
        require("fcgiwrap")
        super().setUpClass()

    def start_server(self, snippet):
        socket_path = os.path.join(self.run_dir, "fcgiwrap.socket")
        snippet = replace_once(snippet, "listen 80;", "listen 127.0.0.1:%d;" % self.port)
        snippet = replace_once(snippet, "unix:/run/fcgiwrap.socket", "unix:" + socket_path)
        # fcgiwrap as Debian's fcgiwrap.socket runs it: as www-data, on a Unix socket.
        fcgiwrap = self.start(["fcgiwrap", "-s", "unix:" + socket_path],
                              preexec_fn=run_as_server_user)
        deadline = time.monotonic() + 60
        while not os.path.exists(socket_path):
            if fcgiwrap.poll() is not None or time.monotonic() > deadline:
                raise AssertionError("fcgiwrap did not open %s" % socket_path)
            time.sleep(0.05)
        return self.start_nginx(snippet)


class FastCgiNginxReadmeTest(NginxReadmeTest):
    KIND = "fastcgi-nginx"

    @classmethod
    def setUpClass(cls):
        ReadmeDeployment.setUpClass.__func__(cls)

    def start_server(self, snippet):
        socket_path = self.start_units()
        snippet = replace_once(snippet, "listen 80;", "listen 127.0.0.1:%d;" % self.port)
        snippet = replace_once(snippet, "unix:/run/zdmail/zdmail.sock", "unix:" + socket_path)
        return self.start_nginx(snippet)


class FastCgiApacheReadmeTest(ApacheReadmeTest):
    KIND = "fastcgi-apache2"
    # a2enmod proxy_fcgi enables proxy with it; cgid stays for the base configuration's ScriptSock.
    MODULES = [("cgid_module", "mod_cgid.so"), ("proxy_module", "mod_proxy.so"),
               ("proxy_fcgi_module", "mod_proxy_fcgi.so")]

    def start_server(self, snippet):
        socket_path = self.start_units()
        snippet = replace_once(snippet, "unix:/run/zdmail/zdmail.sock", "unix:" + socket_path)
        return super().start_server(snippet)


class FastCgiLighttpdReadmeTest(LighttpdReadmeTest):
    KIND = "fastcgi-lighttpd"

    def start_server(self, snippet):
        snippet = replace_once(snippet, "/run/lighttpd/zdmail.sock",
                               os.path.join(self.run_dir, "zdmail.sock"))
        return super().start_server(snippet)


class HandTestReadmeTest(ReadmeDeployment, unittest.TestCase):
    """The README's hand test, pasted after the install steps: a page, a mail, a log line, and
    every file it wrote the web server's user's."""
    KIND = "hand-test"
    PROGRAM = "runuser"

    def test_quiz_through_the_readme_snippet(self):
        self.install()
        script = self.paths(readme_snippet("hand-test"))
        if not AS_ROOT:
            script = replace_once(script, "runuser -u www-data -- ", "")
        proc = subprocess.run(["sh", "-c", script], stdin=subprocess.DEVNULL, capture_output=True,
                              timeout=60)
        self.assertEqual((proc.returncode, proc.stderr), (0, b""))
        head, _, page = proc.stdout.partition(b"\r\n\r\n")
        self.assertEqual(head.split(b"\r\n"),
                         [b"HTTP/1.0 200 OK", b"content-type:text/html; charset=utf-8"])
        self.assertIn(b'<p id="score">It works</p>', page)
        mail, = self.sink.wait_mails(1)
        self.assertEqual((mail.mail_from, mail.rcpt_tos), (TEACHER, [TEACHER]))
        self.assertEqual(mail.header("Reply-To"), "<ann@pupils.example>")
        self.assertEqual(mail.body_lines(), ["zdStudentEmail: ann@pupils.example",
                                             "QuizName: Hand test", "ScoreMessage: It works"])
        log_path = os.path.join(self.root, "cgi-bin", "Log", "zdmail.Log")
        with open(log_path, "rb") as f:
            self.assertRegex(f.read().decode(), r"\A[^\n]*: quiz mail \S+: quiz \"Hand test\", "
                             r"student \"ann@pupils\.example\", to %s: delivered\r\n\Z"
                             % re.escape(TEACHER))
        self.assertEqual(pwd.getpwuid(os.stat(log_path).st_uid).pw_name, SERVER_USER)


if __name__ == "__main__":
    unittest.main(verbosity=2)
