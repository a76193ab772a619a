"""Plain CGI delivers its own spool, under lighttpd: a mail spooled while the mail server was down
goes out once the server is back, started by later requests alone (no cron line, no timer), and
a crowd of requests starts one flush, not one each.
"""
import asyncio
import concurrent.futures
import os
import re
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from aiosmtpd.controller import Controller  # noqa: E402
from gateway_util import (TEACHER, ZDMAIL, SmtpSink, free_port, ini_text,  # noqa: E402
                          require, require_built)
from test_gateway_cgi import QUIZ, encode  # noqa: E402
from webservers import WebServer  # noqa: E402

FORM = {"Content-Type": "application/x-www-form-urlencoded"}
STARTED = re.compile(r"Main: mails in the spool are due: zdmail --flush-spool started \(process "
                     r"\d+\); the next start is a minute away at the earliest\r\n")


class SlowSink(SmtpSink):
    """The test sink on a given port, taking `delay` seconds over each mail's data: a flush stays
    busy long enough for every request that comes meanwhile to find the mail still due."""

    def __init__(self, port, delay):
        super().__init__()
        self.fixed_port = port
        self.delay = delay

    async def handle_DATA(self, server, session, envelope):
        await asyncio.sleep(self.delay)
        return await super().handle_DATA(server, session, envelope)

    def __enter__(self):
        self.controller = Controller(self, hostname="127.0.0.1", port=self.fixed_port)
        self.controller.start()
        return self


def a_minute_passes(spool_new):
    """What a minute's wait does to the waiting mail: kept a minute ago, its next attempt due."""
    for name in os.listdir(spool_new):
        path = os.path.join(spool_new, name)
        with open(path, "rb") as f:
            data = f.read()
        for field in (b"Created", b"Next"):
            data = re.sub(rb"\n%s: \d+\n" % field, b"\n%s: %d\n" % (field, time.time() - 61),
                          data, count=1)
        with open(path, "wb") as f:
            f.write(data)


def wait_for(predicate, what, seconds=60):
    deadline = time.monotonic() + seconds
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError("not within %d s: %s" % (seconds, what))
        time.sleep(0.1)


class SelfFlushTest(unittest.TestCase):
    def setUp(self):
        require_built()
        require("lighttpd")

    def test_later_requests_deliver_a_spooled_mail_with_one_flush(self):
        port = free_port()
        ini = ini_text(port=port, extra="MailTimeout=20\r\n")
        with WebServer("lighttpd", {"zdmail": ZDMAIL}, extra_files={"zdmail.ini": ini}) as srv:
            status, _, _ = srv.request("POST", "/cgi-bin/zdmail", encode(QUIZ), FORM)
            self.assertEqual(status, 200)
            spool_new = os.path.join(srv.cgi_dir, "Spool", "new")
            self.assertEqual(len(os.listdir(spool_new)), 1)
            # Neither the request that tried it a moment ago, nor any within the minute, starts a
            # flush that could only fail again.
            for _ in range(3):
                self.assertEqual(srv.request("GET", "/cgi-bin/zdmail")[0], 200)
            self.assertEqual(STARTED.findall(srv.log_text()), [])

            a_minute_passes(spool_new)
            with SlowSink(port, delay=3) as sink:
                with concurrent.futures.ThreadPoolExecutor(8) as pool:
                    statuses = list(pool.map(lambda _: srv.request("GET", "/cgi-bin/zdmail")[0],
                                             range(200)))
                mail, = sink.wait_mails(1, seconds=60)
            self.assertEqual(statuses, [200] * 200)
            self.assertEqual(mail.rcpt_tos, [TEACHER])
            self.assertEqual(mail.body_lines(), ["zdStudentEmail: ann@pupils.example",
                                                 "QuizName: Planets", "Q1: Mercury",
                                                 "Q2: Jupiter", "ScoreMessage: %s" % QUIZ[-1][1]])
            wait_for(lambda: not os.listdir(spool_new), "the delivered mail leaving the spool")
            log = srv.log_text()
            self.assertEqual(len(STARTED.findall(log)), 1, log)
            self.assertRegex(log, r'Main: quiz mail \S+: quiz "Planets", student '
                             r'"ann@pupils\.example", to marks@school\.example: delivered')


if __name__ == "__main__":
    unittest.main()
