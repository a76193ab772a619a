"""zdmail --check as an administrator runs it: as the web server's user (here nobody when the
tests run as root), against a real installation folder and real mail servers (aiosmtpd, with and
without TLS and a login; a port where nothing listens; a peer that never greets). Every finding
is compared whole, with the exit code.
"""
import os
import re
import socket
import subprocess
import sys
import tempfile
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from gateway_util import (TEACHER, GatewayDir, SinkCase, free_port, ini_text, require)  # noqa: E402
from test_gateway_tls import PASSWORD, USER, TlsSink, make_certificates, server_context  # noqa: E402

NOBODY = 65534
AS_ROOT = os.geteuid() == 0


def as_user():
    """The user the check runs as: nobody when the tests run as root (root may write anywhere,
    and the check refuses to judge by root's rights)."""
    if AS_ROOT:
        os.setgid(NOBODY)
        os.setgroups([])
        os.setuid(NOBODY)


def user_name():
    return "nobody" if AS_ROOT else __import__("pwd").getpwuid(os.geteuid()).pw_name


class SilentPeer:
    """Takes connections and never says a word."""

    def __init__(self):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.held = []
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        self.listener.settimeout(60)
        try:
            while True:
                conn, _ = self.listener.accept()
                self.held.append(conn)
        except OSError:
            pass

    def close(self):
        self.listener.close()
        for conn in self.held:
            conn.close()


class Installation(GatewayDir):
    """A gateway folder owned by the user the check runs as, with Log/ made as a first request
    makes it; `ini` None leaves zdmail.ini out."""

    def __enter__(self):
        super().__enter__()
        os.mkdir(os.path.join(self.path, "Log"), 0o700)
        self.own(self.path)
        self.own(os.path.join(self.path, "Log"))
        return self

    def own(self, path):
        if AS_ROOT:
            os.chown(path, NOBODY, NOBODY)

    def check(self, *args, env=None):
        proc = subprocess.run([self.program, "--check", *args], env=env or {"PATH": "/usr/bin:/bin"},
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=120,
                              preexec_fn=as_user)
        self.stderr = proc.stderr
        out = proc.stdout.decode().replace(self.path, "DIR").replace(user_name(), "USER")
        # The time the mail server took varies with the machine's load.
        out = re.sub(r", in \d+ s of ", ", in N s of ", out)
        return out.splitlines(), proc.returncode


def faults(lines):
    return [line for line in lines if line.startswith("fault: ")]


class CheckCase(SinkCase):
    "The check's tests: one mail server for the class."


class GoodInstallationTest(CheckCase):
    def test_every_line_of_a_good_installation(self):
        with Installation(self.ini()) as gw:
            lines, code = gw.check()
        self.assertEqual(lines, [
            "ok: zdmail.ini DIR/zdmail.ini read",
            "ok: Log/ DIR/Log: owner USER, mode 0700, USER can write it",
            "ok: Spool/ DIR/Spool: not there yet; USER creates it when it is needed",
            "ok: Temp/ DIR/Temp: not there yet; USER creates it when it is needed",
            "ok: mail server 127.0.0.1 port %d: name found, connected, greeted, HELO answered, "
            "in N s of 20 (MailTimeout); no mail sent" % self.sink.port,
            "zdmail --check: everything would work",
        ])
        self.assertEqual(code, 0)
        self.assertEqual(self.sink.greetings, 1)
        self.assertEqual(self.sink.mails, [])
        self.assertEqual(gw.stderr, b"")

    def test_send_test_mails_an_allowed_address_through_the_spool_and_the_log(self):
        with Installation(self.ini()) as gw:
            lines, code = gw.check("--send-test", TEACHER)
            log = gw.log_text()
            spool = os.listdir(os.path.join(gw.path, "Spool", "new"))
        self.assertEqual(code, 0, lines)
        self.assertRegex(lines[-2], r'^ok: test mail: Main: quiz mail \S+: quiz "zdmail --check '
                         r'--send-test", student "", to marks@school.example: delivered$')
        self.assertEqual(log.count("\r\n"), 1)
        self.assertIn(lines[-2][len("ok: test mail: "):], log)
        self.assertEqual(spool, [])
        mail, = self.sink.wait_mails(1)
        self.assertEqual((mail.mail_from, mail.rcpt_tos), (TEACHER, [TEACHER]))
        header, body = mail.raw.decode("latin-1").split("\r\n\r\n", 1)
        names = [line.split(":", 1)[0] for line in header.split("\r\n")
                 if not line.startswith((" ", "\t"))]
        self.assertEqual(names, ["From", "To", "Subject", "Mime-Version", "Content-Type",
                                 "Content-Transfer-Encoding", "X-Zdmail-Submission", "Date",
                                 "Message-ID"])
        self.assertEqual(mail.header("Subject").rstrip(), "zdmail --check --send-test")
        self.assertEqual(mail.body_lines(), [
            "A test mail from zdmail --check --send-test: the quiz results of this gateway reach "
            "this address."])

    def test_send_test_to_an_address_not_allowed_sends_nothing(self):
        with Installation(self.ini()) as gw:
            lines, code = gw.check("--send-test", "head@elsewhere.example")
        self.assertEqual(faults(lines), [
            "fault: test mail to head@elsewhere.example not sent: it is not in AllowedRecipients, "
            "so no quiz mail would go there either"])
        self.assertEqual(lines[-1], "zdmail --check: 1 fault")
        self.assertEqual(code, 1)
        self.assertEqual(self.sink.mails, [])

    @unittest.skipUnless(AS_ROOT, "the root case needs root")
    def test_as_root_names_the_runuser_line(self):
        with Installation(self.ini()) as gw:
            proc = subprocess.run([gw.program, "--check"], env={"PATH": "/usr/bin:/bin"},
                                  capture_output=True, timeout=60)
            self.assertEqual(proc.stdout.decode(), (
                "zdmail --check: run as root, it would judge the folders by root's rights; run it "
                "as the web server's user: runuser -u nobody -- %s --check\n" % gw.program))
        self.assertEqual(proc.returncode, 1)
        self.assertEqual(self.sink.greetings, 0)


class BrokenSettingsTest(CheckCase):
    def test_each_broken_setting_and_folder(self):
        def chmod(mode, *names):
            return lambda gw: os.chmod(os.path.join(gw.path, *names), mode)

        def make(name, mode=0o700, file=False):
            def setup(gw):
                path = os.path.join(gw.path, name)
                if file:
                    open(path, "w").close()
                else:
                    os.mkdir(path, mode)
                    os.chmod(path, mode)
                gw.own(path)
            return setup

        cases = [
            # name, extra settings, setup, the fault lines
            ("unknown key", "AllowedRecipent=%s\r\n" % TEACHER, None,
             ["AllowedRecipent: unknown key; did you mean AllowedRecipients?"]),
            ("unknown section", "[ServerSetings]\r\nSMTP=elsewhere\r\n", None,
             ["[ServerSetings]: unknown section, its keys are not read; did you mean "
              "[ServerSettings]?"]),
            ("a number out of range", "MailTimeout=0\r\n", None,
             ["MailTimeout '0' is not a number of seconds; 20 is used"]),
            ("a key twice", "RemotePort=26\r\n", None,
             ["RemotePort '26': the key is given twice; only its first value is used"]),
            ("TLS misspelt", "TLS=yes\r\n", None,
             ["zdmail.ini: TLS must be off, starttls or smtps, not 'yes': no mail is sent until "
              "it is mended",
              "no mail sent to the mail server 127.0.0.1 port %d: zdmail.ini: TLS must be off, "
              "starttls or smtps, not 'yes'" % self.sink.port]),
            ("Log/ not writable", "", chmod(0o500, "Log"),
             ["Log/ DIR/Log: owner USER, mode 0500, USER cannot write it: as root run chown "
              "USER: DIR/Log && chmod 0700 DIR/Log"]),
            ("Log/ a file", "", lambda gw: (os.rmdir(os.path.join(gw.path, "Log")),
                                            make("Log", file=True)(gw)),
             ["Log/ DIR/Log: is not a folder: remove it, or name another in zdmail.ini"]),
            ("Spool/ open to others", "", make("Spool", 0o777),
             ["Spool/ DIR/Spool: owner USER, mode 0777, not used by the gateway: it is writable "
              "by others (mode 0777); it must be USER's alone: as root run chown USER: DIR/Spool "
              "&& chmod 0700 DIR/Spool"]),
            ("Temp/ cannot be made", "", chmod(0o555),
             ["Spool/ DIR/Spool: missing, and USER cannot create it in DIR: as root run "
              "install -d -m 0700 -o USER -g USER DIR/Spool",
              "Temp/ DIR/Temp: missing, and USER cannot create it in DIR: as root run "
              "install -d -m 0700 -o USER -g USER DIR/Temp"]),
        ]
        for name, extra, setup, want in cases:
            with self.subTest(name), Installation(self.ini(extra)) as gw:
                if setup:
                    setup(gw)
                lines, code = gw.check()
                self.assertEqual(faults(lines), ["fault: " + line for line in want])
                self.assertEqual(lines[-1], "zdmail --check: %d fault%s"
                                 % (len(want), "" if len(want) == 1 else "s"))
                self.assertEqual(code, 1)

    def test_missing_settings_file(self):
        with Installation(None) as gw:
            lines, code = gw.check()
        self.assertEqual(lines, [
            "fault: zdmail.ini: Cannot open file DIR/zdmail.ini. No such file or directory: "
            "no mail is sent",
            "ok: Log/ DIR/Log: owner USER, mode 0700, USER can write it",
            "ok: Spool/ DIR/Spool: not there yet; USER creates it when it is needed",
            "ok: Temp/ DIR/Temp: not there yet; USER creates it when it is needed",
            "zdmail --check: 1 fault",
        ])
        self.assertEqual(code, 1)


class MailServerTest(CheckCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        require("openssl")
        cls.tmp = tempfile.TemporaryDirectory(prefix="zd-check-tls-")
        make_certificates(cls.tmp.name)
        cls.ca_file = os.path.join(cls.tmp.name, "ca.pem")
        os.chmod(cls.tmp.name, 0o755)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()
        super().tearDownClass()

    def check_server(self, port, extra=""):
        with Installation(ini_text(port=port, extra="MailTimeout=3\r\n" + extra)) as gw:
            lines, code = gw.check()
        self.assertEqual(lines[-1], "zdmail --check: 1 fault")
        self.assertEqual(code, 1)
        return faults(lines)

    def test_each_mail_server_fault(self):
        port = free_port()
        self.assertEqual(self.check_server(port), [
            "fault: the mail server 127.0.0.1 port %d refused the connection (is it running? are "
            "SMTP and RemotePort in zdmail.ini right?)" % port])
        silent = SilentPeer()
        try:
            self.assertEqual(self.check_server(silent.port), [
                "fault: no answer from the mail server 127.0.0.1 port %d within 3 s "
                "(MailTimeout) at the greeting" % silent.port])
        finally:
            silent.close()
        with TlsSink(server_context(self.tmp.name, "self"), implicit=True) as sink:
            self.assertEqual(self.check_server(sink.port, "TLS=smtps\r\nCAFile=%s\r\n"
                                               % self.ca_file), [
                "fault: no mail sent to the mail server 127.0.0.1 port %d: TLS with '127.0.0.1' "
                "refused: certificate not trusted (self-signed certificate); a school's own "
                "authority belongs in CAFile" % sink.port])
        with TlsSink(server_context(self.tmp.name, "good")) as sink:
            found = self.check_server(sink.port, "TLS=starttls\r\nCAFile=%s\r\nUser=%s\r\n"
                                      "Password=wrong\r\n" % (self.ca_file, USER))
            self.assertEqual(len(found), 1)
            self.assertRegex(found[0], r'^fault: the mail server 127\.0\.0\.1 port %d rejected '
                             r'the login \(AUTH\) with "535 ' % sink.port)
            self.assertEqual(sink.mails, [])

    def test_tls_and_login_that_work(self):
        with TlsSink(server_context(self.tmp.name, "good")) as sink:
            with Installation(ini_text(port=sink.port, extra=(
                    "TLS=starttls\r\nCAFile=%s\r\nUser=%s\r\nPassword=%s\r\n"
                    % (self.ca_file, USER, PASSWORD)))) as gw:
                lines, code = gw.check()
            self.assertEqual(lines[-2:], [
                "ok: mail server 127.0.0.1 port %d: name found, connected, greeted, EHLO "
                "answered, STARTTLS with a trusted certificate, logged in as %s, in N s of 20 "
                "(MailTimeout); no mail sent" % (sink.port, USER),
                "zdmail --check: everything would work"])
            self.assertEqual(code, 0)
            self.assertEqual(sink.logins, [("PLAIN", USER, PASSWORD)])
            self.assertEqual(sink.mails, [])


if __name__ == "__main__":
    unittest.main()
