"""The results store with the real gateway: every submission that reaches the quiz handler is
kept with its outcome, and the administrator's commands (--results, --resend, --roster) read it.
The gateway runs under lighttpd as standard CGI and as FastCGI, or as a CGI child in a directory of
its own; aiosmtpd is the mail server; the store is the SQLite file beside the program.

ZD_KEEP_TMP=1 keeps the program directories.
"""
import json
import os
import sqlite3
import subprocess
import sys
import time
import unittest
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from gateway_util import (REFUSED_KEPT_TEXT, TEACHER, GatewayDir, SmtpSink,  # noqa: E402
                          outcome_page, require_built)
from test_engine_table import (AS_ROOT, RUN_AS, LighttpdCgi, LighttpdFastCgi,  # noqa: E402
                               Request, closed_port, log_lines)

ELSEWHERE = "nobody@elsewhere.example"


def ini(port, extra=""):
    return ("[ServerSettings]\r\nSMTP=127.0.0.1\r\nRemotePort=%s\r\n"
            "AllowedRecipients=%s\r\n%s" % (port, TEACHER, extra))


def write_ini(program_dir, text):
    path = os.path.join(program_dir, "zdmail.ini")
    with open(path, "w", encoding="latin-1") as f:
        f.write(text)
    os.chmod(path, 0o644)


def run_command(program_dir, *args, as_web_user=True, timeout=120):
    """zdmail with `args`, as the web server's user (as an administrator runs it): (exit code,
    stdout bytes, stderr text)."""
    proc = subprocess.run([os.path.join(program_dir, "zdmail"), *args], cwd=program_dir,
                          capture_output=True, timeout=timeout, stdin=subprocess.DEVNULL,
                          **(RUN_AS if as_web_user else {}))
    return proc.returncode, proc.stdout, proc.stderr.decode("latin-1")


def exported(program_dir, *args, as_web_user=True):
    code, out, err = run_command(program_dir, "--results", "--format", "json", *args,
                                 as_web_user=as_web_user)
    if code != 0:
        raise AssertionError("--results gave %d: %s" % (code, err))
    return json.loads(out.decode("utf-8", "surrogateescape"))


def tricky_fields(n, to):
    """A form whose fields hold what breaks naive storing: CR, LF, NUL, quotes, a leading '=',
    Latin-1 bytes (the form's charset is iso-8859-1), a repeated name, an empty value."""
    return [("MailMarksTo", to), ("zdStudentEmail", "s%03d@pupils.example" % n),
            ("QuizName", "Planets"), ("Q1", "=HYPERLINK(\"http://x\")"),
            ("Q2", "line one\r\nline two\nthree\x00four"), ("Q2", "second \"value\""),
            ("Naïve name", "Grüße, %d" % n), ("Empty", ""), ("ScoreMessage", "Well done")]


def as_json_fields(fields):
    return [[name, value] for name, value in fields]


class ResultsThroughWebServer:
    """100 posts to an address AllowedRecipients refuses: each is listed with every field as it
    was posted; then each is resent to the teacher and arrives."""
    engine = None

    @classmethod
    def setUpClass(cls):
        require_built()
        cls.sink = SmtpSink().__enter__()
        cls.engine.start()

    @classmethod
    def tearDownClass(cls):
        cls.engine.stop()
        cls.sink.__exit__(None, None, None)

    def test_refused_posts_listed_whole_and_resent(self):
        d = self.engine.program_dir
        write_ini(d, ini(self.sink.port))
        posted = []
        for n in range(100):
            fields = tricky_fields(n, ELSEWHERE)
            response = self.engine.send(
                Request([(name.encode("latin-1"), value) for name, value in fields]))
            # Kept, so the student is told the answers were received.
            self.assertEqual((response.status, response.page),
                             ("200 OK", "".join(line + "\r\n" for line in outcome_page(
                                 "Received", REFUSED_KEPT_TEXT, "Planets", "Well done",
                                 "iso-8859-1", None)).encode("latin-1")))
            posted.append(fields)
        rows = exported(d, "--quiz", "Planets", "--outcome", "refused")
        self.assertEqual([row["fields"] for row in rows], [as_json_fields(f) for f in posted])
        for row, fields in zip(rows, posted):
            self.assertEqual(sorted(row), ["fields", "id", "outcome", "quiz", "reason",
                                           "received", "recipients", "student"])
            self.assertEqual((row["quiz"], row["student"], row["recipients"], row["outcome"],
                              row["reason"]),
                             ("Planets", fields[1][1], [ELSEWHERE], "refused",
                              "recipient not allowed: %s; mail not sent" % ELSEWHERE))
        self.assertEqual(len({row["id"] for row in rows}), 100)
        self.assertEqual(self.sink.mails, [])

        self.sink.reset()
        for row in rows:
            code, out, err = run_command(d, "--resend", row["id"], "--to", TEACHER)
            self.assertEqual((code, err), (0, ""))
            self.assertEqual(out.decode(), "zdmail --resend: %s delivered to %s\n"
                             % (row["id"], TEACHER))
        mails = self.sink.wait_mails(100)
        # The student is in Reply-To (the school's sender in From), each mail with the answers.
        self.assertEqual(sorted(m.message["Reply-To"] for m in mails),
                         sorted("<%s>" % f[1][1] for f in posted))
        first = next(m for m in mails if m.message["Reply-To"] == "<s000@pupils.example>")
        self.assertEqual(first.rcpt_tos, [TEACHER])
        self.assertEqual(first.message["Content-Type"], "text/plain; charset=utf-8")
        self.assertRegex(first.message["X-Zdmail-Submission"], r"^\d+\.M\d+P\d+")
        body = first.message.get_payload(decode=True).decode("utf-8").split("\r\n")
        self.assertEqual(body, [
            "zdStudentEmail: s000@pupils.example", "QuizName: Planets",
            "Q1: =HYPERLINK(\"http://x\")", "Q2: line one", "line two", "three\x00four",
            "second \"value\"", "Naïve name: Grüße, 0", "Empty: ", "ScoreMessage: Well done",
            "", ""])

        # Resending does not add a submission.
        self.assertEqual(len(exported(d, "--quiz", "Planets")), 100)


class Engine_cgi(ResultsThroughWebServer, unittest.TestCase):
    engine = LighttpdCgi("cgi")


class Engine_fastcgi(ResultsThroughWebServer, unittest.TestCase):
    engine = LighttpdFastCgi("fastcgi")


def post(gw, fields, charset_body="latin-1"):
    body = urllib.parse.urlencode(fields, encoding=charset_body).encode()
    out, _ = gw.run_cgi(body)
    return out


class Outcomes(unittest.TestCase):
    """What is kept of each outcome, and what is not: a gateway run as a CGI child in a folder of
    its own, its commands run as the same user."""

    def setUp(self):
        require_built()

    def test_each_outcome_kept_as_it_became(self):
        with SmtpSink() as sink, GatewayDir() as gw:
            down = closed_port()
            extra = "TrapField=homepage\r\nRateLimit=2\r\nMaxRecipients=1\r\n"
            write_ini(gw.path, ini(down, extra))
            base = [("zdStudentEmail", "ann@pupils.example"), ("QuizName", "Moons")]
            post(gw, [("MailMarksTo", TEACHER)] + base + [("Q", "waits")])
            post(gw, [("MailMarksTo", ELSEWHERE)] + base + [("Q", "refused")])
            post(gw, [("MailMarksTo", TEACHER + "," + TEACHER)] + base + [("Q", "two")])
            post(gw, [("MailMarksTo", TEACHER), ("homepage", "x")] + base + [("Q", "robot")])
            write_ini(gw.path, ini(sink.port, extra))
            post(gw, [("MailMarksTo", TEACHER)] + base + [("Q", "goes")])
            # The rate (2 mails from this address within the hour) refuses the next: not kept.
            post(gw, [("MailMarksTo", TEACHER)] + base + [("Q", "over rate")])
            post(gw, [("MailMarksTo", TEACHER)] + base + [("Q", "over rate")])

            def table(*args):
                return [(r["outcome"], r["fields"][-1][1], r["recipients"])
                        for r in exported(gw.path, *args, as_web_user=False)]
            kept = [("waiting", "waits", [TEACHER]),
                    ("refused", "refused", [ELSEWHERE]),
                    ("refused", "two", [TEACHER, TEACHER]),
                    ("delivered", "goes", [TEACHER])]
            self.assertEqual(table(), kept)
            self.assertEqual(table("--all"), kept[:3] + [("trap", "robot", [TEACHER])] + kept[3:])
            self.assertEqual(table("--outcome", "trap"), [("trap", "robot", [TEACHER])])

            # The flush delivers the waiting one: its row follows, with the flush's words.
            code, out, _ = run_command(gw.path, "--flush-spool", as_web_user=False)
            self.assertEqual((code, out), (0, b"zdmail --flush-spool: 1 delivered, 0 waiting, "
                                              b"0 given up\n"))
            rows = exported(gw.path, "--outcome", "delivered", as_web_user=False)
            self.assertEqual([(r["fields"][-1][1], r["reason"]) for r in rows],
                             [("waits", "delivered by a flush (attempt 2)"), ("goes", "delivered")])
            self.assertEqual(exported(gw.path, "--outcome", "waiting", as_web_user=False), [])

    def test_store_that_cannot_be_used_costs_nothing_and_catches_up(self):
        with SmtpSink() as sink, GatewayDir() as gw:
            write_ini(gw.path, ini(sink.port))
            fields = [("MailMarksTo", TEACHER), ("zdStudentEmail", "ann@pupils.example"),
                      ("QuizName", "Moons"), ("ScoreMessage", "fine")]
            post(gw, fields)
            run_command(gw.path, "--flush-spool", as_web_user=False)
            database = os.path.join(gw.path, "Results", "results.sqlite")
            with open(database, "wb") as f:
                f.write(b"this is not a database" * 100)
            for _ in range(3):
                out = post(gw, fields)
                self.assertIn(b"HTTP/1.0 200 OK\r\n", out)
                self.assertIn(b"fine", out)
                run_command(gw.path, "--flush-spool", as_web_user=False)
            self.assertEqual(len(sink.wait_mails(4)), 4)
            inbox = os.path.join(gw.path, "Results", "inbox")
            self.assertEqual(len([n for n in os.listdir(inbox) if n.endswith(".result")]), 3)
            said = [line for line in gw.log_text().split("\r\n") if "results store" in line]
            self.assertEqual(len(said), 1, said)
            self.assertRegex(said[0], r"Main: results store: .*%s.*; the results wait in %s and "
                             r"are stored once it can be used$" % (database, inbox))

            os.remove(database)
            code, _, _ = run_command(gw.path, "--flush-spool", as_web_user=False)
            self.assertEqual(code, 0)
            self.assertEqual(os.listdir(inbox), [])
            self.assertIn("Main: results store: usable again; the waiting results are stored",
                          gw.log_text())
            with sqlite3.connect(database) as db:
                self.assertEqual(db.execute("select count(*) from results").fetchone()[0], 3)
            self.assertEqual(len(exported(gw.path, as_web_user=False)), 3)

    def test_nothing_kept_when_switched_off(self):
        for setting in ("ResultsDatabase=none", "ResultsKeepDays=0"):
            with self.subTest(setting), SmtpSink() as sink, GatewayDir() as gw:
                write_ini(gw.path, ini(sink.port, setting + "\r\n"))
                post(gw, [("MailMarksTo", TEACHER), ("Q", "1")])
                post(gw, [("MailMarksTo", ELSEWHERE), ("Q", "2")])
                run_command(gw.path, "--flush-spool", as_web_user=False)
                self.assertEqual(len(sink.wait_mails(1)), 1)
                self.assertFalse(os.path.exists(os.path.join(gw.path, "Results")))
                code, out, err = run_command(gw.path, "--results", as_web_user=False)
                self.assertEqual((code, out), (1, b""))
                self.assertIn("no results are kept", err)


if __name__ == "__main__":
    unittest.main(verbosity=2)
