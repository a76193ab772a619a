"""Helpers of the gateway tests: an in-process SMTP sink, the gateway run as a CGI child in a
directory of its own (it reads zdmail.ini beside itself), and response parsing.
"""
import email
import email.policy
import os
import re
import shutil
import subprocess
import tempfile
import threading
import time
import unittest

from aiosmtpd.controller import Controller

from webservers import IN_CI, free_port, require  # noqa: F401  (re-exported to the tests)

BINARY_DIR = os.environ.get("ZD_BINARY_DIR",
                            os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../build"))
SOURCE_DIR = os.environ.get("ZD_SOURCE_DIR",
                            os.path.join(os.path.dirname(os.path.abspath(__file__)), "../.."))
ZDMAIL = os.path.join(BINARY_DIR, "zdmail")

TEACHER = "marks@school.example"



def delivered_log_pattern(quiz="Planets", student="ann@pupils.example", to=TEACHER):
    """The engine log of one delivered submission: its one line, and nothing else."""
    return (r"\A\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,  \d{1,3} : Main: quiz mail \d+\.M\d+P\d+Q\d+R[0-9a-f]+\.\S+: "
            r'quiz "%s", student "%s", to %s: delivered\r\n\Z'
            % (re.escape(quiz), re.escape(student), re.escape(to)))


def require_built(path=ZDMAIL):
    if not os.access(path, os.X_OK):
        raise AssertionError("not built: %s" % path)


class Mail:
    def __init__(self, envelope):
        self.mail_from = envelope.mail_from
        self.rcpt_tos = list(envelope.rcpt_tos)
        self.raw = envelope.original_content or envelope.content
        self.message = email.message_from_bytes(self.raw, policy=email.policy.compat32)

    def header(self, name):
        return self.message[name]

    def body_lines(self):
        """The decoded body as lines (the trailing empty line the sender leaves is dropped)."""
        text = self.message.get_payload(decode=True).decode("latin-1")
        lines = text.split("\r\n")
        while lines and lines[-1] == "":
            lines.pop()
        return lines


class SmtpSink:
    """aiosmtpd on a free loopback port, collecting every mail and counting every greeting."""

    def __init__(self):
        self.mails = []
        self.greetings = 0
        self.cond = threading.Condition()
        self.controller = None

    async def handle_HELO(self, server, session, envelope, hostname):
        with self.cond:
            self.greetings += 1
        session.host_name = hostname
        return "250 %s" % server.hostname

    async def handle_EHLO(self, server, session, envelope, hostname, responses):
        with self.cond:
            self.greetings += 1
        session.host_name = hostname
        return responses

    async def handle_DATA(self, server, session, envelope):
        with self.cond:
            self.mails.append(Mail(envelope))
            self.cond.notify_all()
        return "250 OK"

    def __enter__(self):
        self.controller = Controller(self, hostname="127.0.0.1", port=free_port())
        self.controller.start()
        return self

    def __exit__(self, *exc):
        self.controller.stop()
        return False

    @property
    def port(self):
        return self.controller.port

    def wait_mails(self, count, seconds=60):
        deadline = time.monotonic() + seconds
        with self.cond:
            while len(self.mails) < count:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("%d mail(s) expected, %d arrived" % (count, len(self.mails)))
                self.cond.wait(left)
            return list(self.mails)

    def reset(self):
        with self.cond:
            self.mails.clear()
            self.greetings = 0


def ini_text(smtp="127.0.0.1", port=None, allowed=TEACHER, sender=None, extra=""):
    lines = ["[ServerSettings]"]
    if smtp is not None:
        lines.append("SMTP=%s" % smtp)
    if port is not None:
        lines.append("RemotePort=%s" % port)
    if allowed is not None:
        lines.append("AllowedRecipients=%s" % allowed)
    if sender is not None:
        lines.append("Sender=%s" % sender)
    return ("\r\n".join(lines) + "\r\n" + extra).encode()


class SinkCase(unittest.TestCase):
    """Tests that share one SMTP sink for their class, emptied before each test."""

    @classmethod
    def setUpClass(cls):
        require_built()
        cls.sink = SmtpSink().__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.sink.__exit__(None, None, None)

    def setUp(self):
        self.sink.reset()

    def ini(self, extra="", **kw):
        return ini_text(port=self.sink.port, extra=extra, **kw)


class GatewayDir:
    """A temporary directory holding a copy of zdmail and, optionally, its zdmail.ini."""

    def __init__(self, ini=None):
        self.ini = ini

    def __enter__(self):
        self.path = tempfile.mkdtemp(prefix="zd-gateway-")
        self.program = os.path.join(self.path, "zdmail")
        shutil.copy(ZDMAIL, self.program)
        if self.ini is not None:
            with open(os.path.join(self.path, "zdmail.ini"), "wb") as f:
                f.write(self.ini)
        return self

    def __exit__(self, *exc):
        if not os.environ.get("ZD_KEEP_TMP"):
            shutil.rmtree(self.path, ignore_errors=True)
        return False

    def log_text(self):
        log = os.path.join(self.path, "Log", "zdmail.Log")
        if not os.path.exists(log):
            return ""
        with open(log, "rb") as f:
            return f.read().decode("latin-1")

    def run_cgi(self, body=b"", query="", method="POST", extra_env=None, timeout=60,
                preexec_fn=None):
        """Runs the gateway as a standard CGI program; returns (stdout bytes, seconds taken).
        preexec_fn runs in the child before the program starts (limits of its own)."""
        env = {
            "PATH": "/usr/bin:/bin",
            "SERVER_SOFTWARE": "zdtest/1.0",
            "GATEWAY_INTERFACE": "CGI/1.1",
            "SERVER_PROTOCOL": "HTTP/1.1",
            "SERVER_NAME": "127.0.0.1",
            "SERVER_PORT": "80",
            "REQUEST_METHOD": method,
            "SCRIPT_NAME": "/cgi-bin/zdmail",
            "QUERY_STRING": query,
            "REMOTE_ADDR": "127.0.0.1",
        }
        if method == "POST":
            env["CONTENT_TYPE"] = "application/x-www-form-urlencoded"
            env["CONTENT_LENGTH"] = str(len(body))
        env.update(extra_env or {})
        start = time.monotonic()
        proc = subprocess.run([self.program], input=body, env=env, cwd=self.path,
                              capture_output=True, timeout=timeout, preexec_fn=preexec_fn)
        taken = time.monotonic() - start
        if proc.returncode != 0:
            raise AssertionError("zdmail exited with %d: %r" % (proc.returncode, proc.stderr))
        return proc.stdout, taken


def split_response(raw):
    """(header lines, body bytes) of a CGI response."""
    head, sep, body = raw.partition(b"\r\n\r\n")
    if not sep:
        raise AssertionError("no end of header in %r" % raw)
    return head.decode("latin-1").split("\r\n"), body


def page_lines(body):
    text = body.decode("latin-1")
    if not text.endswith("\r\n"):
        raise AssertionError("page does not end with CR LF: %r" % text)
    return text[:-2].split("\r\n")


def thanks_page(score_message):
    return ["<html><HEAD><title>Thanks</title></HEAD><BODY>", score_message, "</BODY></HTML>"]


# What the built-in pages of the outcomes other than thanks say.
NOT_SENT_TEXT = "Your answers could not be sent. Please try again in a few minutes."
REFUSED_TEXT = ("Your answers could not be sent: this quiz&#39;s address is not one this server "
                "may mail. Please tell your teacher.")
REFUSED_KEPT_TEXT = ("Your answers were received and kept, but this quiz&#39;s address is not one "
                     "this server may mail. Please tell your teacher.")


def too_many_text(minutes):
    return ("Too many answers have come from your network in the last hour. Please try again in "
            "%d minutes." % minutes)


def too_large_text(size, limit):
    """The built-in 413 page's sentence: the size rounded up and the limit down to whole KB."""
    return ("Your answers are too large to send (%d KB; the limit is %d KB). Leave out the "
            "attached file or shorten the text, then send them again."
            % (-(-size // 1000), limit // 1000))


def outcome_page(title, text, quiz=None, score=None, charset="iso-8859-1", back=None):
    """The lines of a built-in page of an outcome other than thanks: HTML5, readable on a phone,
    headed by the quiz name (or the title), with the score message and the link back when they
    are known."""
    lines = ["<!DOCTYPE html>", "<html>", "<head>", '<meta charset="%s">' % charset,
             '<meta name="viewport" content="width=device-width, initial-scale=1">',
             "<title>%s</title>" % title,
             "<style>body{font-family:sans-serif;font-size:18px;line-height:1.5;max-width:36em;"
             "margin:0 auto;padding:1em}h1{font-size:1.5em}</style>", "</head>", "<body>",
             "<h1>%s</h1>" % (quiz or title), "<p>%s</p>" % text]
    if score:
        lines.append("<p>%s</p>" % score)
    if back:
        lines.append('<p><a href="%s">Back to the quiz</a></p>' % back)
    return lines + ["</body>", "</html>"]
