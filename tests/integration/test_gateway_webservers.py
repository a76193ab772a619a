"""The gateway behind Apache over HTTP: a quiz POST, the page the client gets, and the mail that
arrives at the SMTP server. (Behind lighttpd the engine table, test_engine_table.py, posts the
same quiz.)
"""
import os
import sys
import unittest
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from gateway_util import (TEACHER, ZDMAIL, SmtpSink, delivered_log_pattern,  # noqa: E402
                          ini_text, page_lines, require, require_built, thanks_page)
from webservers import WebServer  # noqa: E402

FIELDS = [("MailMarksTo", TEACHER), ("QuizName", "Planets"),
          ("zdStudentEmail", "ann@pupils.example"), ("Q1", "Mercury"), ("Q3", "Saturn"),
          ("Q3", "Uranus"), ("ScoreMessage", "Ann, you scored 2 out of 2 \xe9")]


class GatewayUnderServer:
    KIND = None

    @classmethod
    def setUpClass(cls):
        require(cls.KIND)
        require_built()
        cls.sink = SmtpSink().__enter__()
        cls.server = WebServer(cls.KIND, {"zdmail": ZDMAIL},
                               extra_files={"zdmail.ini": ini_text(port=cls.sink.port)})
        cls.server.__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.server.__exit__(None, None, None)
        cls.sink.__exit__(None, None, None)

    def test_quiz_post(self):
        body = urllib.parse.urlencode(FIELDS, encoding="latin-1")
        status, headers, page = self.server.request(
            "POST", "/cgi-bin/zdmail", body=body,
            headers={"Content-Type": "application/x-www-form-urlencoded"})
        self.assertEqual(status, 200, page)
        self.assertEqual(headers.get("content-type"), "text/html; charset=iso-8859-1")
        self.assertEqual(page_lines(page), thanks_page("Ann, you scored 2 out of 2 \xe9"))
        mail, = self.sink.wait_mails(1)
        self.assertEqual(mail.rcpt_tos, [TEACHER])
        self.assertEqual(mail.mail_from, TEACHER)
        self.assertEqual(mail.header("Reply-To"), "<ann@pupils.example>")
        self.assertEqual(mail.header("Subject").strip(), "Planets")
        self.assertEqual(mail.body_lines(), [
            "QuizName: Planets", "zdStudentEmail: ann@pupils.example", "Q1: Mercury",
            "Q3: Saturn", "Uranus", "ScoreMessage: Ann, you scored 2 out of 2 \xe9"])
        self.assertRegex(self.server.log_text(), delivered_log_pattern())


class ApacheTest(GatewayUnderServer, unittest.TestCase):
    KIND = "apache2"


if __name__ == "__main__":
    unittest.main(verbosity=2)
