"""The gateway behind Apache and lighttpd over HTTP: a quiz POST, the page the client gets, and
the mail that arrives at the SMTP server; and a body over the read limit, which the gateway must
read past so that the web server delivers its 413 page whole instead of an empty reply. (Behind
lighttpd the engine table, test_engine_table.py, posts the quiz through every engine; nginx
speaks only FastCGI to it, in test_fastcgi.py.)
"""
import os
import sys
import unittest
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from gateway_util import (TEACHER, ZDMAIL, SmtpSink, delivered_log_pattern,  # noqa: E402
                          ini_text, outcome_page, page_lines, require, require_built, thanks_page,
                          too_large_text)
from webservers import WebServer, multipart_body  # noqa: E402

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

    def setUp(self):
        # Each test reads the log lines of its own requests.
        for name in os.listdir(self.server.log_dir):
            os.unlink(os.path.join(self.server.log_dir, name))
        self.sink.reset()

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

    def test_bodies_over_the_read_limit_get_the_whole_413_page(self):
        essay = urllib.parse.urlencode(FIELDS + [("Essay", "x" * 70000)]).encode()
        upload = multipart_body([(k, v.encode("latin-1")) for k, v in FIELDS] +
                                [("Drawing", bytes(range(256)) * 80000, "orbit.png",
                                  "image/png")])
        cases = [("a 70 KB essay", essay, "application/x-www-form-urlencoded"),
                 ("a 20 MB upload", upload[0], upload[1])]
        for name, body, content_type in cases:
            with self.subTest(name):
                self.sink.reset()
                status, headers, page = self.server.request(
                    "POST", "/cgi-bin/zdmail", body=body, headers={"Content-Type": content_type})
                self.assertEqual(status, 413, page[:300])
                self.assertEqual(headers.get("content-type"), "text/html; charset=iso-8859-1")
                self.assertEqual(page_lines(page),
                                 outcome_page("Too large", too_large_text(len(body), 60000)))
                self.assertEqual(self.sink.greetings, 0)
        self.assertEqual(self.server.log_text().count("Content length exceeds AutoReadLimit"), 2)


class ApacheTest(GatewayUnderServer, unittest.TestCase):
    KIND = "apache2"


class LighttpdTest(GatewayUnderServer, unittest.TestCase):
    KIND = "lighttpd"


if __name__ == "__main__":
    unittest.main(verbosity=2)
