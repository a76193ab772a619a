"""The quiz mail through relays that check the sender, as a school's provider does: one that takes
only its own login as MAIL FROM and From (Microsoft 365 answers others with 554 5.2.252), and
offers DSN, recording what MAIL FROM asks for. aiosmtpd behind STARTTLS and AUTH, with
certificates made by the openssl command.
"""
import email.utils
import os
import re
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from aiosmtpd.controller import Controller  # noqa: E402
from aiosmtpd.smtp import SMTP, AuthResult  # noqa: E402
from gateway_util import TEACHER, GatewayDir, free_port, ini_text  # noqa: E402
from test_gateway_cgi import QUIZ, encode  # noqa: E402
from test_gateway_tls import TlsGatewayCase, TlsSink, server_context  # noqa: E402

RELAY_USER = "quiz@school.example"
PASSWORD = "Pw-4-relay"
SEND_AS_DENIED = "554 5.2.252 SendAsDenied; %s not allowed to send as %s"


class DsnSMTP(SMTP):
    """aiosmtpd refuses MAIL FROM parameters it does not know: this one takes DSN's RET and ENVID
    (RFC 3461) and records them as sent."""

    async def smtp_MAIL(self, arg):
        words = (arg or "").split(" ")
        dsn = [w for w in words if w.upper().startswith(("RET=", "ENVID="))]
        self.event_handler.record_dsn(dsn)
        await super().smtp_MAIL(" ".join(w for w in words if w not in dsn))


class DsnController(Controller):
    def factory(self):
        return DsnSMTP(self.handler, **self.SMTP_kwargs)


class SendAsRelay(TlsSink):
    """Takes mail only from its own login, in the envelope and in From; offers DSN."""

    def __init__(self, context):
        super().__init__(context)
        self.dsn = []
        self.refused = []

    def authenticate(self, server, session, envelope, mechanism, data):
        ok = (data.login.decode(), data.password.decode()) == (RELAY_USER, PASSWORD)
        return AuthResult(success=ok, handled=False)

    def record_dsn(self, words):
        with self.cond:
            self.dsn.append(words)

    async def handle_EHLO(self, server, session, envelope, hostname, responses):
        responses = await super().handle_EHLO(server, session, envelope, hostname, responses)
        return responses[:1] + ["250-DSN"] + responses[1:]

    async def handle_MAIL(self, server, session, envelope, address, mail_options):
        if address != RELAY_USER:
            with self.cond:
                self.refused.append(address)
            return SEND_AS_DENIED % (RELAY_USER, address)
        envelope.mail_from = address
        envelope.mail_options.extend(mail_options)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        head = envelope.original_content.partition(b"\r\n\r\n")[0].decode("latin-1")
        sender = email.utils.parseaddr(re.search(r"^From: (.*(?:\r\n[ \t].*)*)", head, re.M)
                                       .group(1).replace("\r\n", ""))[1]
        if sender != RELAY_USER:
            with self.cond:
                self.refused.append(sender)
            return SEND_AS_DENIED % (RELAY_USER, sender)
        return await super().handle_DATA(server, session, envelope)

    def __enter__(self):
        self.controller = DsnController(
            self, hostname="127.0.0.1", port=free_port(), authenticator=self.authenticate,
            auth_required=True, auth_require_tls=True, tls_context=self.context,
            require_starttls=True)
        self.controller.start()
        return self


class SendAsRelayTest(TlsGatewayCase):
    def relay_ini(self, port, extra=""):
        return ini_text(port=port, extra="TLS=starttls\r\nCAFile=%s\r\nUser=%s\r\nPassword=%s\r\n%s"
                        % (self.ca_file, RELAY_USER, PASSWORD, extra))

    def test_a_relay_that_takes_only_its_user_gets_every_mail(self):
        # The students' own addresses (yahoo.com and the like) would be refused as senders: the
        # gateway sends as User, the student in Reply-To. 100 of 100 delivered, none failed.
        with SendAsRelay(server_context(self.certs, "good")) as relay, \
                GatewayDir(self.relay_ini(relay.port)) as gw:
            for i in range(100):
                fields = [(k, "Sam %d <sam%d@yahoo.com>" % (i, i) if k == "zdStudentEmail" else v)
                          for k, v in QUIZ]
                gw.run_cgi(encode(fields))
            mails = relay.wait_mails(100, seconds=120)
            self.assertEqual(relay.refused, [])
            self.assertEqual(len(mails), 100)
            self.assertEqual(os.listdir(os.path.join(gw.path, "Spool", "failed")), [])
            self.assertEqual(os.listdir(os.path.join(gw.path, "Spool", "new")), [])
            log = gw.log_text()
            self.assertEqual(log.count(": delivered\r\n"), 100, log[-2000:])
            replies = sorted(m.header("Reply-To") for m in mails)
            self.assertEqual(replies, sorted("Sam %d <sam%d@yahoo.com>" % (i, i) for i in range(100)))
            mail = mails[7]
            self.assertEqual((mail.mail_from, mail.rcpt_tos), (RELAY_USER, [TEACHER]))
            self.assertEqual(mail.header("From"), "Sam 7 via quiz <%s>" % RELAY_USER)
            self.assertIsNone(mail.header("Sender"))
            # The relay offered DSN: bounces with the header only, naming the submission.
            submission = mail.header("X-Zdmail-Submission")
            self.assertRegex(submission, r"\A\d+\.M\d{6}P\d+Q\d+R[0-9a-f]{16}\.\S+\Z")
            self.assertIn(["RET=HDRS", "ENVID=" + submission], relay.dsn)
            self.assertIn("quiz mail %s: " % submission, log)

    def test_student_as_sender_is_what_such_a_relay_refuses(self):
        # Sender=student keeps the old way, and the README says what it risks: this.
        with SendAsRelay(server_context(self.certs, "good")) as relay, \
                GatewayDir(self.relay_ini(relay.port, "Sender=student\r\n")) as gw:
            gw.run_cgi(encode(QUIZ))
            self.assertEqual(relay.refused, ["ann@pupils.example"])
            self.assertEqual(len(os.listdir(os.path.join(gw.path, "Spool", "failed"))), 1)
            self.assertIn("554 5.2.252 SendAsDenied", gw.log_text())

    def test_bounce_to_is_the_envelope_sender(self):
        # A relay that lets the school's bounce address send: MAIL FROM is BounceTo, From User.
        with SendAsRelay(server_context(self.certs, "good")) as relay, \
                GatewayDir(self.relay_ini(relay.port, "BounceTo=bounces@school.example\r\n")) as gw:
            gw.run_cgi(encode(QUIZ))
            self.assertEqual(relay.refused, ["bounces@school.example"])
            self.assertIn("554 5.2.252 SendAsDenied", gw.log_text())


if __name__ == "__main__":
    unittest.main()
