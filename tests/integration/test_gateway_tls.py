"""The gateway's mail over TLS and with a login, against aiosmtpd with certificates made here by
the openssl command: delivered with STARTTLS and AUTH, delivered over implicit TLS, refused for
each kind of bad certificate, and no password or envelope for a server that could read them.
"""
import os
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from aiosmtpd.controller import Controller  # noqa: E402
from aiosmtpd.smtp import AuthResult  # noqa: E402
from gateway_util import (TEACHER, GatewayDir, SmtpSink, free_port, ini_text,  # noqa: E402
                          require, require_built, split_response, thanks_page)
from test_gateway_cgi import QUIZ, encode  # noqa: E402

USER = "quizbot"
PASSWORD = "Pw-4-quiz:tls"
SAN = "subjectAltName=DNS:localhost,IP:127.0.0.1"


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True, timeout=60)


def make_certificates(d):
    """ca.pem; good, expired, other-name (signed by the CA) and self-signed server pairs."""
    key = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    openssl("req", "-x509", *key, "-keyout", "ca.key", "-out", "ca.pem", "-days", "30",
            "-subj", "/CN=zdmail test CA", "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=d)
    openssl("req", "-x509", *key, "-keyout", "self.key", "-out", "self.pem", "-days", "30",
            "-subj", "/CN=localhost", "-addext", SAN, cwd=d)
    with open(os.path.join(d, "ca.cnf"), "w") as f:
        f.write("[ca]\ndefault_ca = test\n[test]\ndatabase = index.txt\nnew_certs_dir = .\n"
                "serial = serial\ndefault_md = sha256\npolicy = any\ncopy_extensions = copy\n"
                "[any]\ncommonName = supplied\n")
    open(os.path.join(d, "index.txt"), "w").close()
    with open(os.path.join(d, "serial"), "w") as f:
        f.write("1000\n")
    for name, san, dates in (("good", SAN, ["-days", "30"]),
                             ("other", "subjectAltName=DNS:other.example", ["-days", "30"]),
                             ("expired", SAN, ["-startdate", "20200101000000Z",
                                               "-enddate", "20200201000000Z"])):
        openssl("req", *key, "-keyout", name + ".key", "-out", name + ".csr",
                "-subj", "/CN=" + name, "-addext", san, cwd=d)
        openssl("ca", "-batch", "-config", "ca.cnf", "-cert", "ca.pem", "-keyfile", "ca.key",
                "-in", name + ".csr", "-out", name + ".pem", *dates, cwd=d)


def server_context(d, name):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(os.path.join(d, name + ".pem"), os.path.join(d, name + ".key"))
    return ctx


class TlsSink(SmtpSink):
    """The gateway test sink behind TLS and a login: STARTTLS (required before MAIL) or implicit
    TLS; AUTH required and taken only over TLS. Records every login attempt."""

    def __init__(self, context, implicit=False, mechanisms=("PLAIN", "LOGIN")):
        super().__init__()
        self.context = context
        self.implicit = implicit
        self.mechanisms = mechanisms
        self.logins = []

    def authenticate(self, server, session, envelope, mechanism, data):
        with self.cond:
            self.logins.append((mechanism, data.login.decode(), data.password.decode()))
        ok = (data.login.decode(), data.password.decode()) == (USER, PASSWORD)
        return AuthResult(success=ok, handled=False)

    def __enter__(self):
        excluded = [m for m in ("PLAIN", "LOGIN") if m not in self.mechanisms]
        # Under implicit TLS aiosmtpd does not know its session is protected: it would not offer
        # AUTH when told to require TLS for it.
        common = dict(hostname="127.0.0.1", port=free_port(), authenticator=self.authenticate,
                      auth_required=True, auth_require_tls=not self.implicit,
                      auth_exclude_mechanism=excluded)
        if self.implicit:
            self.controller = Controller(self, ssl_context=self.context, **common)
            self.controller._trigger_server = self._probe
        else:
            self.controller = Controller(self, tls_context=self.context, require_starttls=True,
                                         **common)
        self.controller.start()
        return self

    def _probe(self):
        """The controller's start-up probe, which only waits for the greeting."""
        client = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        client.check_hostname = False
        client.verify_mode = ssl.CERT_NONE
        with socket.create_connection(("127.0.0.1", self.controller.port), 2) as raw:
            with client.wrap_socket(raw) as s:
                s.recv(1024)


class ScriptedPeer:
    """One connection on a free loopback port, answered line by line; records what it hears.
    `script` maps a command's first word to its answer; "STARTTLS" may switch to TLS."""

    def __init__(self, script, context=None, after_220=b""):
        self.script = script
        self.context = context
        self.after_220 = after_220
        self.heard = b""
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        self.listener.settimeout(30)
        try:
            conn, _ = self.listener.accept()
        except OSError:
            return
        conn.settimeout(30)
        try:
            conn.sendall(b"220 peer ready\r\n")
            data = b""
            in_data = False
            while True:
                end = b"\r\n.\r\n" if in_data else b"\r\n"
                while end not in data:
                    chunk = conn.recv(4096)
                    if not chunk:
                        return
                    self.heard += chunk
                    data += chunk
                line, data = data.split(end, 1)
                word = b"." if in_data else line.split(b" ")[0].upper()
                in_data = False
                answer = self.script.get(word.decode("latin-1"), b"502 5.5.2 not here\r\n")
                starting_tls = word == b"STARTTLS" and self.context is not None
                conn.sendall(answer + (self.after_220 if starting_tls else b""))
                if word == b"DATA":
                    in_data = True
                if starting_tls:
                    conn = self.context.wrap_socket(conn, server_side=True)
                    self.heard += b"<TLS>"
                    data = b""
                if word == b"QUIT":
                    return
        except (OSError, ssl.SSLError):
            return
        finally:
            conn.close()

    def close(self):
        self.thread.join(35)
        self.listener.close()


def tls_ini(port, tls, extra=""):
    return ini_text(port=port, extra="TLS=%s\r\n%s" % (tls, extra))


class TlsGatewayCase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        require_built()
        require("openssl")
        cls.tmp = tempfile.TemporaryDirectory(prefix="zd-tls-")
        cls.certs = cls.tmp.name
        make_certificates(cls.certs)
        cls.ca_file = os.path.join(cls.certs, "ca.pem")

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def sink(self, cert="good", **kw):
        sink = TlsSink(server_context(self.certs, cert), **kw)
        sink.ca_file = self.ca_file
        return sink

    def post(self, ini, files=(), env=None):
        """Posts the quiz to a fresh gateway whose directory also holds `files` (name, bytes,
        mode), with `env` added to its environment; returns the log text."""
        with GatewayDir(ini) as gw:
            for name, data, mode in files:
                path = os.path.join(gw.path, name)
                with open(path, "wb") as f:
                    f.write(data)
                os.chmod(path, mode)
            raw, _ = gw.run_cgi(encode(QUIZ), extra_env=env)
            _, body = split_response(raw)
            self.assertEqual(body.decode().split("\r\n")[:3], thanks_page(QUIZ[-1][1]))
            return gw.log_text()


def assertDelivered(case, log):
    # A login name is no address to send from: where User is one, the log says it was skipped.
    case.assertRegex(log, r"\A(?:[^\n]*: QuizMail: User '%s' is not a plain address; skipped\r\n)?"
                     r"[^\n]*: delivered\r\n\Z" % USER)


class DeliveryTest(TlsGatewayCase):
    def test_starttls_and_auth_deliver(self):
        password_file = ("secret.txt", PASSWORD.encode() + b"\n", 0o600)
        cases = [
            # CAFile relative to the program's directory, password from its file
            ("STARTTLS, AUTH PLAIN", {}, "CAFile=ca.pem\r\nUser=%s\r\nPasswordFile=secret.txt\r\n"
             % USER, "PLAIN"),
            ("STARTTLS, AUTH LOGIN only", {"mechanisms": ("LOGIN",)},
             "CAFile=ca.pem\r\nUser=%s\r\nPassword=%s\r\n" % (USER, PASSWORD), "LOGIN"),
        ]
        with open(self.ca_file, "rb") as f:
            ca = f.read()
        for name, kw, extra, mechanism in cases:
            with self.subTest(name), self.sink(**kw) as sink:
                log = self.post(tls_ini(sink.port, "starttls", extra),
                                files=[("ca.pem", ca, 0o644), password_file])
                assertDelivered(self, log)
                mail, = sink.wait_mails(1)
                self.assertEqual(mail.rcpt_tos, [TEACHER])
                self.assertEqual(sink.logins, [(mechanism, USER, PASSWORD)])

    def test_implicit_tls_delivers(self):
        with self.sink(implicit=True) as sink:
            log = self.post(tls_ini(sink.port, "smtps", "CAFile=%s\r\nUser=%s\r\nPassword=%s\r\n"
                                    % (self.ca_file, USER, PASSWORD)))
            assertDelivered(self, log)
            mail, = sink.wait_mails(1)
            self.assertEqual(mail.body_lines()[0], "zdStudentEmail: ann@pupils.example")


    def test_without_cafile_the_system_store_is_used(self):
        # Most schools leave CAFile out: the process's default store must then be loaded. The
        # test authority stands in for the system's through OpenSSL's own variables.
        for name, env in (("SSL_CERT_FILE", {"SSL_CERT_FILE": self.ca_file}),
                          ("SSL_CERT_DIR", {"SSL_CERT_DIR": self.hashed_dir()})):
            with self.subTest(name), self.sink() as sink:
                log = self.post(tls_ini(sink.port, "starttls", "User=%s\r\nPassword=%s\r\n"
                                        % (USER, PASSWORD)), env=env)
                assertDelivered(self, log)
                self.assertEqual(len(sink.wait_mails(1)), 1)
                self.assertEqual(sink.logins, [("PLAIN", USER, PASSWORD)])

    def hashed_dir(self):
        """A directory holding the test authority under its subject hash, as c_rehash leaves it."""
        d = os.path.join(self.certs, "hashed")
        if not os.path.isdir(d):
            os.mkdir(d)
            subject_hash = subprocess.run(
                ["openssl", "x509", "-hash", "-noout", "-in", self.ca_file], check=True,
                capture_output=True, text=True, timeout=60).stdout.strip()
            with open(self.ca_file, "rb") as src, \
                    open(os.path.join(d, subject_hash + ".0"), "wb") as dst:
                dst.write(src.read())
        return d


class RefusalTest(TlsGatewayCase):
    def assertNothingSent(self, sink, log):
        self.assertEqual(sink.mails, [])
        self.assertEqual(sink.logins, [])
        self.assertNotIn(PASSWORD, log)

    def test_bad_certificates_are_refused_with_their_reason(self):
        cases = [
            ("self-signed", "self", "starttls", "127.0.0.1",
             "TLS with '127.0.0.1' refused: certificate not trusted"),
            ("name mismatch", "other", "starttls", "localhost",
             "TLS with 'localhost' refused: name mismatch"),
            ("address mismatch", "other", "smtps", "127.0.0.1",
             "TLS with '127.0.0.1' refused: name mismatch"),
            ("expired", "expired", "smtps", "localhost",
             "TLS with 'localhost' refused: certificate expired"),
        ]
        for name, cert, tls, host, reason in cases:
            with self.subTest(name), self.sink(cert, implicit=tls == "smtps") as sink:
                ini = ini_text(smtp=host, port=sink.port, extra="TLS=%s\r\nCAFile=%s\r\n"
                               "User=%s\r\nPassword=%s\r\n" % (tls, self.ca_file, USER, PASSWORD))
                log = self.post(ini)
                self.assertIn(reason, log)
                self.assertIn("kept in the spool", log)
                self.assertNothingSent(sink, log)

    def test_system_store_does_not_trust_a_private_authority(self):
        with self.sink() as sink:
            log = self.post(tls_ini(sink.port, "starttls"))
            self.assertIn("certificate not trusted", log)
            self.assertEqual(sink.mails, [])

    def test_wrong_password_logs_the_servers_reply_only(self):
        with self.sink() as sink:
            log = self.post(tls_ini(sink.port, "starttls", "CAFile=%s\r\nUser=%s\r\nPassword=%s\r\n"
                                    % (self.ca_file, USER, "wrong-" + PASSWORD)))
            self.assertIn('rejected the login (AUTH) with "535 ', log)
            self.assertNotIn(PASSWORD, log)
            self.assertEqual(sink.mails, [])

    def test_password_file_open_to_others_is_refused(self):
        for mode in (0o644, 0o660):
            with self.subTest(oct(mode)), self.sink() as sink:
                log = self.post(tls_ini(sink.port, "starttls", "CAFile=%s\r\nUser=%s\r\n"
                                        "PasswordFile=secret.txt\r\n" % (self.ca_file, USER)),
                                files=[("secret.txt", PASSWORD.encode(), mode)])
                self.assertIn("zdmail.ini: PasswordFile '", log)
                self.assertIn("is open to group or others (mode %04o)" % mode, log)
                self.assertEqual(sink.greetings, 0)
                self.assertNothingSent(sink, log)

    def test_user_without_password_names_the_cause(self):
        with self.sink() as sink:
            log = self.post(tls_ini(sink.port, "starttls", "CAFile=%s\r\nUser=%s\r\n"
                                    % (self.ca_file, USER)))
            self.assertIn("zdmail.ini: User is set without Password or PasswordFile", log)
            self.assertIn("kept in the spool", log)
            self.assertEqual(sink.greetings, 0)
            self.assertNothingSent(sink, log)

    def test_unknown_tls_value_sends_nothing(self):
        with self.sink() as sink:
            log = self.post(tls_ini(sink.port, "yes"))
            self.assertIn("zdmail.ini: TLS must be off, starttls or smtps, not 'yes'", log)
            self.assertEqual(sink.greetings, 0)


class WireTest(TlsGatewayCase):
    """What a peer that is not to be trusted hears."""

    OFFER = b"250-peer\r\n250-STARTTLS\r\n250 AUTH PLAIN LOGIN\r\n"
    FULL = {"EHLO": OFFER, "HELO": b"250 peer\r\n", "STARTTLS": b"220 go ahead\r\n",
            "AUTH": b"235 ok\r\n", "MAIL": b"250 ok\r\n", "RCPT": b"250 ok\r\n",
            "DATA": b"354 go\r\n", ".": b"250 queued\r\n", "QUIT": b"221 bye\r\n"}

    def converse(self, ini_extra, script, **kw):
        peer = ScriptedPeer(script, **kw)
        try:
            log = self.post(ini_text(port=peer.port, extra=ini_extra))
        finally:
            peer.close()
        return peer.heard, log

    def test_stripped_starttls_gets_no_envelope_and_no_password(self):
        script = dict(self.FULL, EHLO=b"250-peer\r\n250 AUTH PLAIN LOGIN\r\n")
        heard, log = self.converse("TLS=starttls\r\nUser=%s\r\nPassword=%s\r\n"
                                   % (USER, PASSWORD), script)
        self.assertRegex(heard, rb"^EHLO [^\r\n ]+\r\n$")
        self.assertIn("STARTTLS not offered by the server", log)

    def test_auth_with_tls_off_sends_nothing(self):
        heard, log = self.converse("User=%s\r\nPassword=%s\r\n" % (USER, PASSWORD), self.FULL)
        self.assertRegex(heard, rb"^EHLO [^\r\n ]+\r\n$")
        self.assertIn("AUTH not attempted: the password is sent only over TLS", log)

    def test_refused_greeting_is_named_as_sent(self):
        for name, extra, command in (("plain", "", b"HELO"),
                                     ("with TLS", "TLS=starttls\r\nCAFile=%s\r\n" % self.ca_file,
                                      b"EHLO")):
            with self.subTest(name):
                script = dict(self.FULL, EHLO=b"550 5.7.1 go away\r\n",
                              HELO=b"550 5.7.1 go away\r\n")
                heard, log = self.converse(extra, script)
                self.assertTrue(heard.startswith(command + b" "), heard)
                self.assertIn('rejected %s with "550 5.7.1 go away"' % command.decode(), log)

    def test_no_keys_keep_the_plain_dialogue(self):
        heard, log = self.converse("", self.FULL)
        assertDelivered(self, log)
        self.assertEqual(heard.split(b"\r\n")[:4],
                         [b"HELO " + socket.gethostname().encode(), b"MAIL FROM:<%s>" % TEACHER.encode(),
                          b"RCPT TO:<%s>" % TEACHER.encode(), b"DATA"])

    def test_plain_text_after_the_220_is_not_taken_for_an_answer(self):
        # Injected before the handshake, these would answer EHLO and AUTH under TLS.
        heard, log = self.converse("TLS=starttls\r\nCAFile=%s\r\nUser=%s\r\nPassword=%s\r\n"
                                   % (self.ca_file, USER, PASSWORD), self.FULL,
                                   context=server_context(self.certs, "good"),
                                   after_220=b"250-forged\r\n250 AUTH PLAIN\r\n")
        assertDelivered(self, log)
        self.assertIn(b"<TLS>", heard)
        self.assertNotIn(b"AUTH", heard.split(b"<TLS>")[0])


if __name__ == "__main__":
    unittest.main()
