"""The gateway as a standard CGI process (environment and stdin from the test) against a real
SMTP server: the mail it sends, the page it writes, and what it refuses to do.
"""
import email.header
import email.utils
import os
import socket
import sys
import unittest
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from gateway_util import (NOT_SENT_TEXT, REFUSED_TEXT, TEACHER, GatewayDir, SinkCase,  # noqa: E402
                          ini_text, outcome_page, page_lines, split_response, thanks_page)

QUIZ_NAME = "Planets"
SCORE = "Ann, you scored 2 out of 2."
QUIZ = [("MailMarksTo", TEACHER), ("zdStudentEmail", "ann@pupils.example"),
        ("QuizName", QUIZ_NAME), ("Q1", "Mercury"), ("Q2", "Jupiter"), ("ScoreMessage", SCORE)]


def encode(fields):
    return urllib.parse.urlencode(fields, encoding="latin-1").encode()


class GatewayCase(SinkCase):
    def post(self, fields, ini=b"default", **kw):
        """Posts the fields to a fresh gateway; returns (page lines, log text)."""
        if ini == b"default":
            ini = ini_text(port=self.sink.port)
        with GatewayDir(ini) as gw:
            raw, self.taken = gw.run_cgi(encode(fields), **kw)
            header, body = split_response(raw)
            self.assertIn("content-type:text/html; charset=iso-8859-1", header)
            return page_lines(body), gw.log_text()

    def assertNoSmtpContact(self):
        self.assertEqual(self.sink.greetings, 0)
        self.assertEqual(self.sink.mails, [])


class QuizMailTest(GatewayCase):
    def test_whole_response_bytes(self):
        with GatewayDir(ini_text(port=self.sink.port)) as gw:
            raw, _ = gw.run_cgi(encode(QUIZ))
        self.assertEqual(raw, b"HTTP/1.0 200 OK\r\n"
                              b"content-type:text/html; charset=iso-8859-1\r\n\r\n"
                              b"<html><HEAD><title>Thanks</title></HEAD><BODY>\r\n"
                              b"Ann, you scored 2 out of 2.\r\n</BODY></HTML>\r\n")

    def test_field_edge_cases(self):
        # Recipient field in another letter case, no student address, no quiz name, no score
        # message, a field sent twice, an empty value, a value that would break the page, and a
        # field that comes back after another (listed once, with all its values).
        fields = [("mailmarksto", TEACHER), ("Q3", "Saturn"), ("Q3", "Uranus"), ("Q4", ""),
                  ("Q5", "a <b> & \"c\""), ("Q6", "first"), ("Q7", "between"), ("Q6", "again")]
        page, _ = self.post(fields)
        self.assertEqual(page, thanks_page("no message"))
        mail, = self.sink.wait_mails(1)
        self.assertEqual(mail.rcpt_tos, [TEACHER])
        # "Student" is no address a mail server takes: the mail comes from its recipient.
        self.assertEqual(mail.mail_from, TEACHER)
        self.assertEqual(mail.header("From"), "<%s>" % TEACHER)
        self.assertEqual(mail.header("Subject").strip(), "<none>")
        self.assertEqual(mail.body_lines(),
                         ["Q3: Saturn", "Uranus", "Q4: ", "Q5: a <b> & \"c\"", "Q6: first", "again",
                          "Q7: between"])

    def test_score_message_is_escaped(self):
        page, _ = self.post([("MailMarksTo", TEACHER),
                             ("ScoreMessage", "<script>alert('x')</script> & \"q\"")])
        self.assertEqual(page[1], "&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt; &amp; &quot;q&quot;")
        mail, = self.sink.wait_mails(1)
        # The teacher's plain-text mail carries what the student sent.
        self.assertIn("ScoreMessage: <script>alert('x')</script> & \"q\"", mail.body_lines())

    def test_quiz_name_with_cr_lf_cannot_add_headers(self):
        self.post([("MailMarksTo", TEACHER), ("QuizName", "Quiz\r\nBcc: victim@evil.example"),
                   ("zdStudentEmail", "ann@pupils.example\r\nCc: victim@evil.example")])
        mail, = self.sink.wait_mails(1)
        self.assertEqual(mail.rcpt_tos, [TEACHER])
        self.assertEqual(mail.header("Subject").strip(), "QuizBcc: victim@evil.example")
        self.assertIsNone(mail.header("Bcc"))
        self.assertIsNone(mail.header("Cc"))
        header = mail.raw.partition(b"\r\n\r\n")[0]
        self.assertNotIn(b"\r\nBcc:", header)
        self.assertNotIn(b"\r\nCc:", header)

    def test_body_line_with_a_lone_period_arrives(self):
        self.post([("MailMarksTo", TEACHER), ("Essay", "one\r\n.\r\nQUIT")])
        mail, = self.sink.wait_mails(1)
        self.assertEqual(mail.body_lines(), ["Essay: one", ".", "QUIT"])

    def test_sender_setting_moves_student_to_reply_to(self):
        ini = ini_text(port=self.sink.port, sender="quiz@school.example")
        self.post(QUIZ, ini=ini)
        mail, = self.sink.wait_mails(1)
        self.assertEqual(mail.mail_from, "quiz@school.example")
        self.assertEqual(mail.header("From"), '"ann@pupils.example via quiz" <quiz@school.example>')
        self.assertEqual(mail.header("Reply-To"), "<ann@pupils.example>")
        self.assertEqual(mail.rcpt_tos, [TEACHER])

    def test_sender_setting_without_student_address(self):
        self.post([("MailMarksTo", TEACHER)],
                  ini=ini_text(port=self.sink.port, sender="quiz@school.example"))
        mail, = self.sink.wait_mails(1)
        self.assertEqual(mail.mail_from, "quiz@school.example")
        self.assertIsNone(mail.header("Reply-To"))

    def test_envelope_sender_is_a_plain_address(self):
        # (student's field, Sender setting, envelope sender wanted, Reply-To wanted); a plain
        # student address names the result in From's display name.
        kid = '"kid@pupils.example via quiz" '
        cases = [
            ("kid@pupils.example", None, TEACHER, "<kid@pupils.example>"),
            ("<kid@x>\tAUTH=<>", None, TEACHER, None),
            ("st\0udent@example.org", None, TEACHER, None),
            ("a@b.c, d@e.f", None, TEACHER, None),
            ("kid@", None, TEACHER, None),
            ("k\xefd@pupils.example", None, TEACHER, None),
            ("kid@pupils.example", "quiz@school.example", "quiz@school.example",
             "<kid@pupils.example>"),
            ("a", "quiz@school.example", "quiz@school.example", None),
        ]
        for student, sender, want_from, want_reply_to in cases:
            with self.subTest(student=student, sender=sender):
                self.sink.reset()
                self.post([("MailMarksTo", "Marks Office <%s>" % TEACHER),
                           ("zdStudentEmail", student)],
                          ini=ini_text(port=self.sink.port, sender=sender))
                mail, = self.sink.wait_mails(1)
                self.assertEqual(mail.mail_from, want_from)
                self.assertEqual(mail.header("From"),
                                 (kid if want_reply_to else "") + "<%s>" % want_from)
                self.assertEqual(mail.header("Reply-To"), want_reply_to)
                self.assertEqual(mail.rcpt_tos, [TEACHER])
                self.assertEqual(mail.header("To"), "Marks Office <%s>" % TEACHER)
                # The student's text stays in the body like every field.
                self.assertIn("zdStudentEmail: " + student, mail.body_lines())

    def test_student_address_with_a_display_name(self):
        # The address between the brackets, as MailMarksTo's items are read; the name stays on
        # the line that carries the student's address. Every header line as the server got it.
        cases = [
            # student's field, Sender setting, envelope sender, From line, Reply-To line
            ("Sam Student <sam@pupils.example>", None, TEACHER,
             "From: Sam Student via quiz <%s>" % TEACHER,
             "Reply-To: Sam Student <sam@pupils.example>"),
            ("Student, Sam (9b) <sam@pupils.example>", None, TEACHER,
             'From: "Student  Sam (9b) via quiz" <%s>' % TEACHER,
             'Reply-To: "Student  Sam (9b)" <sam@pupils.example>'),
            ("Zo\xeb <sam@pupils.example>", None, TEACHER,
             "From: =?iso-8859-1?Q?Zo=EB_via_quiz?= <%s>" % TEACHER,
             "Reply-To: =?iso-8859-1?Q?Zo=EB?= <sam@pupils.example>"),
            ("Sam Student <sam@pupils.example>", "quiz@school.example", "quiz@school.example",
             "From: Sam Student via quiz <quiz@school.example>",
             "Reply-To: Sam Student <sam@pupils.example>"),
            ("Sam <sam@pupils.example", None, TEACHER, "From: <%s>" % TEACHER, None),
        ]
        for student, sender, envelope, from_line, reply_to in cases:
            with self.subTest(student=student, sender=sender):
                self.sink.reset()
                self.post([("MailMarksTo", TEACHER), ("zdStudentEmail", student),
                           ("QuizName", "Planets")],
                          ini=ini_text(port=self.sink.port, sender=sender))
                mail, = self.sink.wait_mails(1)
                self.assertEqual(mail.mail_from, envelope)
                self.assertEqual(mail.rcpt_tos, [TEACHER])
                lines = mail.raw.partition(b"\r\n\r\n")[0].decode("ascii").split("\r\n")
                want = [from_line, "To: <%s>" % TEACHER, "Subject: Planets",
                        "Mime-Version: 1.0", "Content-Type: text/plain; charset=iso-8859-1",
                        "Content-Transfer-Encoding: quoted-printable"]
                if reply_to:
                    want.append(reply_to)
                self.assertEqual(lines[:len(want)], want)
                self.assertRegex(lines[len(want)], r"\AX-Zdmail-Submission: \d+\.M")
                self.assertRegex(lines[len(want) + 1], r"\ADate: ")
                self.assertRegex(lines[len(want) + 2], r"\AMessage-ID: <[0-9a-f]{32}@")
                self.assertEqual(len(lines), len(want) + 3, lines)
                self.assertIn("zdStudentEmail: " + student, mail.body_lines())

    def test_header_bytes(self):
        long_name = "Fractions, decimals and percentages: end of term revision quiz " * 2
        cases = [
            ("control bytes dropped", "Q\0X\x0b\x1b\x7f", "QX"),
            ("8-bit encoded", "Caf\xe9 quiz", "Caf\xe9 quiz"),
            ("long and 8-bit folded", long_name + "\xe9", long_name + "\xe9"),
        ]
        for name, quiz_name, want in cases:
            with self.subTest(name):
                self.sink.reset()
                self.post([("MailMarksTo", TEACHER), ("QuizName", quiz_name)])
                mail, = self.sink.wait_mails(1)
                header = mail.raw.partition(b"\r\n\r\n")[0]
                for line in header.split(b"\r\n"):
                    self.assertLessEqual(len(line), 78, line)
                    self.assertTrue(all(32 <= b < 127 for b in line), line)
                subject = str(email.header.make_header(
                    email.header.decode_header(mail.header("Subject"))))
                self.assertEqual(subject.strip(), want)
                self.assertIsNotNone(email.utils.parsedate_tz(mail.header("Date")))
                self.assertRegex(mail.header("Message-ID"), r"^<[0-9a-f]{32}@[A-Za-z0-9.-]+>$")


class AllowListTest(GatewayCase):
    def test_allowed_lists(self):
        allowed = "Marks@School.Example; @maths.school.example"
        cases = [
            ("name form and domain entry", "Marks Office <marks@school.example>, x@MATHS.school.example",
             ["marks@school.example", "x@MATHS.school.example"],
             "Marks Office <marks@school.example>,<x@MATHS.school.example>"),
            ("semicolons", "MARKS@school.example;y@maths.school.example",
             ["MARKS@school.example", "y@maths.school.example"],
             "<MARKS@school.example>,<y@maths.school.example>"),
            ("names with specials and control bytes",
             "Smith J. <marks@school.example>;Ms\x01 O'Neil (maths) <y@maths.school.example>",
             ["marks@school.example", "y@maths.school.example"],
             '"Smith J." <marks@school.example>,"Ms O\'Neil (maths)" <y@maths.school.example>'),
        ]
        for name, recipients, want, want_to in cases:
            with self.subTest(name):
                self.sink.reset()
                self.post([("MailMarksTo", recipients), ("Q1", "a")],
                          ini=ini_text(port=self.sink.port, allowed=allowed))
                mail, = self.sink.wait_mails(1)
                self.assertEqual(mail.rcpt_tos, want)
                # The header keeps each item's display name; the envelope only the addresses. A
                # line over 78 characters is folded (CR LF before a blank).
                self.assertEqual(mail.header("To").replace("\r\n ", " "), want_to)

    NO_STORE = "ResultsDatabase=none\r\n"

    def test_refused_lists_make_no_connection(self):
        cases = [
            ("outsider among allowed", "marks@school.example, spam@evil.example",
             "spam@evil.example"),
            ("percent routing", "spam%evil.example@school.example",
             "spam%evil.example@school.example"),
            ("allowed text hiding an outsider", "marks@school.example <spam@evil.example>",
             "marks@school.example <spam@evil.example>"),
            ("source route", "@school.example:spam@evil.example", "@school.example:spam@evil.example"),
        ]
        for name, recipients, refused in cases:
            with self.subTest(name):
                self.sink.reset()
                # Nothing keeps the answers (no results store): the student is told they were
                # not sent.
                page, log = self.post([("MailMarksTo", recipients), ("ScoreMessage", "ok")],
                                      ini=ini_text(port=self.sink.port, allowed="@school.example",
                                                   extra=self.NO_STORE))
                self.assertEqual(page, outcome_page("Not sent", REFUSED_TEXT, score="ok"))
                self.assertIn("recipient not allowed: %s" % refused, log)
                self.assertNoSmtpContact()

    def test_missing_or_empty_allow_list_mails_nothing(self):
        for name, allowed in (("missing", None), ("empty", "")):
            with self.subTest(name):
                self.sink.reset()
                page, log = self.post(QUIZ, ini=ini_text(port=self.sink.port, allowed=allowed,
                                                         extra=self.NO_STORE))
                self.assertEqual(page, outcome_page("Not sent", REFUSED_TEXT, QUIZ_NAME, SCORE))
                self.assertIn("no recipient is allowed", log)
                self.assertNoSmtpContact()


class SettingsAndFailuresTest(GatewayCase):
    def test_page_for_each_settings_fault(self):
        free = socket.socket()
        free.bind(("127.0.0.1", 0))
        closed_port = free.getsockname()[1]
        free.close()  # nothing listens there any more
        cases = [
            # name, zdmail.ini, log line: nothing can be sent or kept without settings (503, in
            # UTF-8 for want of a Charset); a mail server the settings do not reach leaves the
            # mail in the spool (thanks)
            ("no settings file", None, "refused: the settings file is missing or unreadable "
             "(Cannot open file %s. No such file or directory); mail not sent"),
            ("settings file is a directory", "directory", "refused: the settings file is missing "
             "or unreadable (Cannot open file %s. Is a directory); mail not sent"),
            ("no SMTP key", ini_text(smtp=None, port=self.sink.port),
             "not delivered yet: SMTP in zdmail.ini names no mail server"),
            ("no RemotePort key", ini_text(port=None),
             "not delivered yet: RemotePort in zdmail.ini is empty"),
            ("empty RemotePort", ini_text(port=""),
             "not delivered yet: RemotePort in zdmail.ini is empty"),
            ("non-numeric RemotePort", ini_text(port="no-such-service"),
             'not delivered yet: RemotePort "no-such-service" in zdmail.ini is neither a port '
             "number nor a service name"),
            ("SMTP server down", ini_text(port=closed_port),
             "not delivered yet: the mail server 127.0.0.1 port %d refused the connection"
             % closed_port),
        ]
        for name, ini, logged in cases:
            with self.subTest(name):
                self.sink.reset()
                with GatewayDir(None if ini == "directory" else ini) as gw:
                    if ini == "directory":
                        os.mkdir(os.path.join(gw.path, "zdmail.ini"))
                    raw, self.taken = gw.run_cgi(encode(QUIZ))
                    head, body = split_response(raw)
                    page, log = page_lines(body), gw.log_text()
                    logged = logged.replace("%s", os.path.join(gw.path, "zdmail.ini"))
                if ini is None or ini == "directory":
                    self.assertEqual(head, ["HTTP/1.0 503 Service Unavailable",
                                            "content-type:text/html; charset=utf-8"])
                    self.assertEqual(page, outcome_page("Not sent", NOT_SENT_TEXT, QUIZ_NAME,
                                                        SCORE, charset="utf-8"))
                else:
                    self.assertEqual(page, thanks_page(SCORE))
                self.assertIn(logged, log)
                self.assertEqual(log.count("\r\n"), 1, log)
                self.assertLess(self.taken, 30)
                self.assertEqual(self.sink.mails, [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
