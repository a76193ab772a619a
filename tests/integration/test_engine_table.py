"""One table of cases, every engine: the same submissions through each way a web server can run
the gateway, each against a real SMTP server, and the same answers from all of them.

What is compared, for every case and engine: the status, the page's Content-Type and its bytes;
the whole mail as the SMTP server received it (envelope, every header line with the values of
Date and Message-ID left out, the decoded body); what the spool holds afterwards; the log lines
the submission left. The answers are written once, in CASES. What an interface gives in its own
way (a status line or a "Status:" header, an output file, field names as a data file lists them)
is written once, in that engine's row of ENGINES.

The engines (a TestCase class each, Engine_<name>, with a test per case):
  cgi            build/zdmail as a standard CGI program under lighttpd
  wincgi         build/zdmail started with a Windows-CGI data file, the page in its output file
                 (no web server on Linux speaks this convention; the test plays the server)
  server         the resident server (CGIMode=ServerMode) under lighttpd: a first request starts
                 it, and every case is handed over to it by a short-lived CGI process
  server_thread  the same with CGIMode=ServerThreadMode (a thread per request)
  fastcgi        build/zdmail as a FastCGI application that lighttpd starts (mod_fastcgi)
  isapi          build/zdmail.so under tests/serverapi/IsapiTableHost.cpp
  nsapi          build/zdmail.so under tests/serverapi/NsapiTableHost.cpp and the stand-in server
                 library (libns-httpd30.so of tests/serverapi/FakeNsHttpd.cpp)

A new engine joins with one row in ENGINES, and no case is copied. The row is an instance of a
subclass of Engine (or of an existing one with other settings) that starts what the engine needs
in start(), ends it in stop(), names its program directory (where zdmail.ini, Log/, Spool/ and
Temp/ lie), and answers send(request) with a Response. What its interface gives in its own way
goes in the row's attributes and methods, and nowhere else: status_form (how a status is given),
read_limit (whether the program reads the body itself), listed_fields() (the order the fields
reach the form), other_headers() (header lines besides the status and Content-Type),
host_result (what a host program reports, by the page's status), cannot_send (cases its
interface cannot carry, with why). The fastcgi row shows how little that is: LighttpdFastCgi
is LighttpdCgi with lighttpd configured for mod_fastcgi, a wait for the application's start, and
its own way to hand over a request that lighttpd would refuse; everything else is inherited.

Where an engine answers a case wrongly because of a known fault, its row's `known` entry names
the case and the fault: that case is an expected failure, and once the fault is mended it passes
as an unexpected success, which fails the run until the entry is removed.

The request each case makes is an ordinary form post (or get): its fields, or for a multipart
post its body. Requests that a web server refuses itself before any program runs (a
Content-Length that is no number) go to the lighttpd engines as the CGI child the server would
start, or as the FastCGI records it would send. The gateway runs as www-data when the test runs
as root, as it does behind a web server.

One engine alone: python3 test_engine_table.py Engine_nsapi. ZD_TABLE_DUMP=1 prints each answer,
ZD_KEEP_TMP=1 keeps the program directories.
"""
import os
import pprint
import quopri
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gateway_util  # noqa: E402
from gateway_util import (BINARY_DIR, NOT_SENT_TEXT, REFUSED_KEPT_TEXT,  # noqa: E402
                          REFUSED_TEXT, TEACHER, ZDMAIL, SmtpSink, require_built, too_many_text)
from webservers import WebServer, multipart_body, require  # noqa: E402

MODULE = os.path.join(BINARY_DIR, "zdmail.so")
ISAPI_HOST = os.path.join(BINARY_DIR, "isapi_table_host")
NSAPI_HOST = os.path.join(BINARY_DIR, "nsapi_table_host")
FAKE_NS_DIR = os.path.join(BINARY_DIR, "tests", "serverapi", "fakens")

STUDENT = "ann@pupils.example"
AS_ROOT = os.geteuid() == 0
# The gateway runs as the web server's user, as in a deployment, whoever runs the test: so a
# program directory without write permission means the same to every engine.
RUN_AS = {"user": "www-data", "group": "www-data"} if AS_ROOT else {}


# ---------------------------------------------------------------------------------------------
# What the cases send and expect.

class Request:
    """One submission: url-encoded fields (a post, or a get when method is GET), or a multipart
    body. content_length, when given, is what the request declares instead of the body's size;
    headers, (name, value) pairs the client sends besides."""

    def __init__(self, fields=(), method="POST", multipart=None, content_length=None,
                 referer=None, headers=()):
        self.fields = list(fields)
        self.referer = referer
        self.headers = list(headers)
        self.method = method
        self.multipart = multipart  # (body bytes, content type) or None
        self.content_length = content_length

    def encoded(self):
        return urllib.parse.urlencode([(k, v.encode("latin-1") if isinstance(v, str) else v)
                                       for k, v in self.fields]).encode()

    def body(self):
        if self.method == "GET":
            return b""
        return self.multipart[0] if self.multipart else self.encoded()

    def query(self):
        return self.encoded().decode() if self.method == "GET" else ""

    def content_type(self):
        if self.method == "GET":
            return None
        return self.multipart[1] if self.multipart else "application/x-www-form-urlencoded"

    def declared_length(self):
        if self.method == "GET":
            return None
        return self.content_length if self.content_length is not None else str(len(self.body()))


class Response:
    """other_headers: the header lines besides the status and Content-Type, as the program wrote
    them; None where a web server stands between (it adds its own)."""

    def __init__(self, status, content_type, page, other_headers=None, retry_after=None):
        self.status = status  # "403 Forbidden"
        self.content_type = content_type
        self.page = page
        self.other_headers = other_headers
        self.retry_after = retry_after
        self.host_result = None


def latin1(text):
    return text.encode("latin-1")


# A field sent twice (a multiple choice), and Latin-1 text as a form of the default charset sends.
QUIZ = [("MailMarksTo", TEACHER), ("zdStudentEmail", STUDENT), ("QuizName", "Planets"),
        ("Q1", "Mercury"), ("Q3", "Saturn"), ("Q3", "Uranus"),
        ("ScoreMessage", "Ann, you scored <2> of 2. Tr\xe8s bien")]
SCORE_ON_PAGE = "Ann, you scored &lt;2&gt; of 2. Tr\xe8s bien"


def thanks(score=SCORE_ON_PAGE):
    return latin1("<html><HEAD><title>Thanks</title></HEAD><BODY>\r\n%s\r\n</BODY></HTML>\r\n"
                  % score)


def quiz_with(**changes):
    fields = [(k, changes.pop(k, v)) for k, v in QUIZ]
    return fields + list(changes.items())


def mail_header(subject="Planets", to="<%s>" % TEACHER, charset="iso-8859-1",
                sender='"%s via quiz" <%s>' % (STUDENT, TEACHER), reply_to="<%s>" % STUDENT):
    """The header lines of a quiz mail, in the order the gateway writes them. From is the
    school's (the first allowed address), the student is in Reply-To (None: no such line), and
    the submission's id is the one the log line names."""
    lines = (["From: %s" % sender, "To: %s" % to, "Subject: %s" % subject, "Mime-Version: 1.0",
              "Content-Type: text/plain; charset=%s" % charset,
              "Content-Transfer-Encoding: quoted-printable"]
             + ([] if reply_to is None else ["Reply-To: %s" % reply_to])
             + ["X-Zdmail-Submission: <logged id>", "Date: <date>", "Message-ID: <id>"])
    # A folded field is compared line by line, as it came.
    return [part for line in lines for part in line.split("\r\n")]


def mail_of(fields, mail_from=TEACHER, **header):
    """The mail the quiz fields make: the header, and one body line per field except the
    recipient's, in the order the form sent them (an engine may list them otherwise: its row's
    field_order)."""
    return {"mail_from": mail_from, "rcpt_tos": [TEACHER], "header": mail_header(**header),
            "fields": [(k, v) for k, v in fields if k.lower() != "mailmarksto"]}


def outcome_page(title, text, quiz="Planets", score=SCORE_ON_PAGE, charset="iso-8859-1",
                 back=None):
    """A built-in page of an outcome other than thanks, as bytes."""
    lines = gateway_util.outcome_page(title, text, quiz, score, charset, back)
    return "".join(line + "\r\n" for line in lines).encode(
        "utf-8" if charset == "utf-8" else "latin-1")


# A result that is neither delivered nor kept in the spool is not thanked for.
NOT_SENT_PAGE = outcome_page("Not sent", NOT_SENT_TEXT)
REFUSED_PAGE = outcome_page("Not sent", REFUSED_TEXT)
DELIVERED = "quiz \"Planets\", student \"%s\", to %s: delivered" % (STUDENT, TEACHER)


def refused(why, quiz="Planets", student=STUDENT, to=TEACHER):
    return "Main: quiz mail not built: quiz \"%s\", student \"%s\", to \"%s\": refused: %s" % (
        quiz, student, to, why)


NOT_DELIVERED = ("the mail server 127.0.0.1 port <down> refused the connection (is it running? "
                 "are SMTP and RemotePort in zdmail.ini right?)")
# The spool file of the quiz that could not be delivered: its own lines, then the mail whole.
SPOOLED_QUIZ = "\n".join([
    "ZDSPOOL 1", "Created: <time>", "Attempts: 1", "Next: <time>", "Delay: 0", "Quiz: Planets",
    "Student: %s" % STUDENT, "Sender: %s" % TEACHER, "Recipient: %s" % TEACHER,
    "Reason: " + NOT_DELIVERED, "Size: <size of the mail>", "",
    "\r\n".join(mail_header() + ["", "<body>"])])


class Case:
    """One row of the table. ini: extra zdmail.ini lines; settings: "missing" or "directory" in
    place of zdmail.ini; smtp_down: the mail server's port is
    closed; prime: a delivered quiz from the same client goes first (its mail and log line are not
    this case's); readonly_dir: the program directory cannot be written; files: {name: bytes}
    beside the program. The wanted answer: status, content_type, page (bytes), mail (None: no mail,
    and no connection to the mail server), spool (texts of the files in new/ and failed/), log
    (the submission's lines, each without its time, request number and spool id); retry_after:
    the answer's Retry-After is about an hour (the rate's window began just before)."""

    def __init__(self, name, request, status=200, content_type="text/html; charset=iso-8859-1",
                 page=None, mail=None, spool=(), log=(), ini="", smtp_down=False, prime=False,
                 readonly_dir=False, files=None, spool_body=None, without_read_limit=None,
                 retry_after=False, settings=None):
        self.name = name
        self.retry_after = retry_after
        self.settings = settings
        self.request = request
        self.status = status
        self.content_type = content_type
        self.page = thanks() if page is None else page
        self.mail = mail
        self.spool = list(spool)
        self.log = list(log)
        self.ini = ini
        self.smtp_down = smtp_down
        self.prime = prime
        self.readonly_dir = readonly_dir
        self.files = files or {}
        self.spool_body = spool_body
        self.without_read_limit = without_read_limit


UPLOAD = bytes(range(256)) * 40  # 10 KB: more than one read of the body, and every byte value
UPLOAD_FORM = multipart_body([("MailMarksTo", latin1(TEACHER)), ("QuizName", b"Planets"),
                              ("zdStudentEmail", latin1(STUDENT)),
                              ("Drawing", UPLOAD, "orbit.png", "image/png"),
                              ("ScoreMessage", b"Drawing received")])


def quiz_of_size(size):
    """The quiz with an essay that makes its url-encoded body exactly `size` bytes."""
    base = len(Request(quiz_with(Essay="")).body())
    return quiz_with(Essay="x" * (size - base))


# The read limit is 60,000 bytes: a body of that size is read, one byte more is not.
AT_READ_LIMIT = quiz_of_size(60000)
OVER_READ_LIMIT = quiz_of_size(60001)
OVER_1000 = quiz_of_size(1001)
UTF8_FIELDS = [("MailMarksTo", TEACHER), ("zdStudentEmail", STUDENT),
               ("QuizName", "Planètes".encode("utf-8")),
               ("Q1", "Mercure, Vénus, 火星".encode("utf-8")),
               ("ScoreMessage", "Très bien: 2/2 ✓".encode("utf-8"))]
LONG_NAMES = [("MailMarksTo", ("ü" * 200 + " <%s>" % TEACHER).encode("utf-8")),
              ("zdStudentEmail", "n" * 1200 + " <sam@yahoo.com>"), ("QuizName", "Planets"),
              ("ScoreMessage", "Well done")]
# Every placeholder; those that mean nothing on a page are empty there.
PLACEHOLDERS = b"%QUIZ%|%SCORE%|%BACK%|%MINUTES%|%SIZE%|%LIMIT%\n"
# The quiz page that posted, on the request's own host: %BACK% (escaped) and the link.
QUIZ_PAGE = "http://127.0.0.1/quiz.html?class=4b&term=2"
UPLOAD_MAIL = {"mail_from": TEACHER, "rcpt_tos": [TEACHER], "header": mail_header(),
               "fields": [("QuizName", "Planets"), ("zdStudentEmail", STUDENT),
                          ("Drawing_CONTENT_TYPE", "image/png"), ("Drawing", "orbit.png"),
                          ("Drawing_FILENAME", "<upload>"), ("ScoreMessage", "Drawing received")]}
UNREADABLE_TEXT = ("Your answers could not be read. Please send them again; if this happens again, "
                   "tell your teacher.")
UNREADABLE_LOGGED = ('Multipart: no delimiter line "------zdBoundary7MA4YWxkTrZu0gW" in the body, '
                     'no form data')
THANKS_TEMPLATE = (b"<!DOCTYPE html>\r\n<title>%QUIZ%</title>\r\n<p>Thank you. %SCORE%</p>\r\n"
                   b"<p>%QUIZ% again: %SCORE%</p>\r\n")

CASES = [
    Case("quiz_delivered", Request(QUIZ), mail=mail_of(QUIZ), log=[DELIVERED]),
    # Only the web server names the settings file (ZDMAIL_CONFIG in the program's own
    # environment); a client's header of that name reaches the program as HTTP_ZDMAIL_CONFIG.
    Case("settings_file_header_ignored",
         Request(QUIZ, headers=[("ZDMAIL_CONFIG", "/nonexistent/zdmail.ini")]),
         mail=mail_of(QUIZ), log=[DELIVERED]),
    Case("mail_server_down_spooled", Request(QUIZ), smtp_down=True,
         spool=["new/<logged id> 0600: " + SPOOLED_QUIZ], spool_body=mail_of(QUIZ)["fields"],
         log=["quiz \"Planets\", student \"%s\", to %s: not delivered yet: %s; kept in the "
              "spool for the next flush" % (STUDENT, TEACHER, NOT_DELIVERED)]),
    Case("mail_server_down_spool_off", Request(QUIZ), smtp_down=True, ini="SpoolDir=none\r\n",
         status=503, page=NOT_SENT_PAGE,
         log=["Main: quiz mail (not spooled): quiz \"Planets\", student \"%s\", to %s: not "
              "delivered: %s; the spool is off "
              "(SpoolDir=none), so this result is lost; the student is asked to send it again "
              "(503)" % (STUDENT, TEACHER, NOT_DELIVERED)]),
    # Refused where nothing keeps the answers (ResultsDatabase=none): the student is told they
    # were not sent.
    Case("recipient_not_allowed",
         Request(quiz_with(MailMarksTo="spam@evil.example"), referer=QUIZ_PAGE), status=403,
         ini="ResultsDatabase=none\r\n",
         page=outcome_page("Not sent", REFUSED_TEXT,
                           back="http://127.0.0.1/quiz.html?class=4b&amp;term=2"),
         log=[refused("recipient not allowed: spam@evil.example; mail not sent",
                      to="spam@evil.example")]),
    # Refused, and its record synced in the results inbox before the page: received and kept.
    Case("recipient_not_allowed_kept", Request(quiz_with(MailMarksTo="spam@evil.example")),
         page=outcome_page("Received", REFUSED_KEPT_TEXT),
         log=[refused("recipient not allowed: spam@evil.example; mail not sent",
                      to="spam@evil.example")]),
    Case("trap_field_filled", Request(quiz_with(website="http://spam.example/")),
         ini="TrapField=website\r\n",
         log=[refused("the trap field (TrapField) 'website' was filled in; mail not sent")]),
    Case("over_rate_limit", Request(QUIZ), ini="RateLimit=1\r\n", prime=True,
         status=429, retry_after=True,
         page=outcome_page("Too many answers", too_many_text(60)),
         log=[refused("client 127.0.0.1 has had 1 mails this hour; the RateLimit is 1; mail not "
                      "sent")]),
    Case("over_rate_limit_own_page", Request(QUIZ, referer=QUIZ_PAGE), prime=True,
         ini="RateLimit=1\r\nTooManyPage=toomany.html\r\n", files={"toomany.html": PLACEHOLDERS},
         status=429, retry_after=True,
         page=latin1("Planets|%s|http://127.0.0.1/quiz.html?class=4b&amp;term=2|60||\r\n"
                     % SCORE_ON_PAGE),
         log=[refused("client 127.0.0.1 has had 1 mails this hour; the RateLimit is 1; mail not "
                      "sent")]),
    Case("max_recipients_exceeded",
         Request(quiz_with(MailMarksTo="a@school.example, b@school.example, c@school.example")),
         ini="MaxRecipients=2\r\nResultsDatabase=none\r\n", status=403, page=REFUSED_PAGE,
         log=[refused("3 recipients, more than MaxRecipients (2); mail not sent",
                      to="a@school.example, b@school.example, c@school.example")]),
    # Nothing can be sent or kept without settings; no charset is named, so the page is UTF-8.
    Case("settings_file_missing", Request(quiz_with(ScoreMessage="Ann: 2/2")), settings="missing",
         status=503, content_type="text/html; charset=utf-8",
         page=outcome_page("Not sent", NOT_SENT_TEXT, score="Ann: 2/2", charset="utf-8"),
         log=[refused("the settings file is missing or unreadable (Cannot open file "
                      "<dir>/zdmail.ini. No such file or directory); mail not sent")]),
    Case("settings_file_a_directory",
         Request(quiz_with(ScoreMessage="Zo\u00eb M\u00fcller: 2/2".encode("utf-8"))),
         settings="directory", status=503, content_type="text/html; charset=utf-8",
         page=outcome_page("Not sent", NOT_SENT_TEXT, score="Zo\u00eb M\u00fcller: 2/2",
                           charset="utf-8"),
         log=[refused("the settings file is missing or unreadable (Cannot open file "
                      "<dir>/zdmail.ini. Is a directory); mail not sent")]),
    Case("content_length_not_a_number", Request(QUIZ, content_length="abc"),
         status=400, content_type="text/plain",
         page=b"Bad Request: the request's length is not a valid number.\r\n",
         log=["Unhandled exception : 'abc' is not a valid integer value"]),
    Case("upload_not_stored", Request(multipart=UPLOAD_FORM), readonly_dir=True,
         status=500, content_type="text/plain",
         page=b"Internal Server Error: the uploaded file could not be stored.\r\n",
         log=["Unhandled exception : Cannot create file <upload>. Permission denied"]),
    Case("body_of_60000_bytes", Request(AT_READ_LIMIT), mail=mail_of(AT_READ_LIMIT),
         log=[DELIVERED]),
    Case("body_over_60000_bytes", Request(OVER_READ_LIMIT),
         # Where the server hands the form over decoded, no body is read and the limit has no part.
         without_read_limit=Case("", None, mail=mail_of(OVER_READ_LIMIT), log=[DELIVERED]),
         status=413,
         page=outcome_page("Too large", "Your answers are too large to send (61 KB; the limit is "
                           "60 KB). Leave out the attached file or shorten the text, then send "
                           "them again.", quiz=None, score=None),
         log=["Content length exceeds AutoReadLimit",
              refused("the form's data (60001 bytes) is over the read limit of 60000 bytes and "
                      "was not read; mail not sent", quiz="<none>", student="Student", to="")]),
    # The school's own limit, on the school's own page (%SIZE% and %LIMIT% in KB, rounded so that
    # a body just over its limit never reads as equal to it).
    Case("body_over_max_form_bytes_own_page", Request(OVER_1000),
         ini="MaxFormBytes=1000\r\nTooLargePage=toolarge.html\r\n",
         files={"toolarge.html": PLACEHOLDERS},
         without_read_limit=Case("", None, mail=mail_of(OVER_1000), log=[DELIVERED]),
         status=413, page=b"||||2|1\r\n",
         log=["Content length exceeds AutoReadLimit",
              refused("the form's data (1001 bytes) is over the read limit of 1000 bytes and "
                      "was not read; mail not sent", quiz="<none>", student="Student", to="")]),
    Case("multipart_with_file", Request(multipart=UPLOAD_FORM),
         page=thanks("Drawing received"), mail=UPLOAD_MAIL, log=[DELIVERED]),
    # A script that sets the header by hand: the body's first line gives the boundary.
    Case("multipart_without_parameters",
         Request(multipart=(UPLOAD_FORM[0], "multipart/form-data")),
         page=thanks("Drawing received"), mail=UPLOAD_MAIL,
         log=["Multipart: no boundary of 1 to 70 characters in the content type "
              "\"multipart/form-data\", the body's first line "
              "\"------zdBoundary7MA4YWxkTrZu0gW\" taken as the delimiter", DELIVERED]),
    Case("multipart_blank_before_semicolon",
         Request(multipart=(UPLOAD_FORM[0], UPLOAD_FORM[1].replace(";", " ;"))),
         page=thanks("Drawing received"), mail=UPLOAD_MAIL, log=[DELIVERED]),
    # Line ends of LF alone: no delimiter line is found, so not one field; never thanked.
    Case("multipart_unreadable",
         Request(multipart=(UPLOAD_FORM[0].replace(b"\r\n", b"\n"), UPLOAD_FORM[1])),
         status=400, page=outcome_page("Not read", UNREADABLE_TEXT, quiz=None, score=None),
         log=[UNREADABLE_LOGGED,
              refused("the form's multipart data could not be read (the line before says why); "
                      "mail not sent", quiz="<none>", student="Student", to="")]),
    Case("get_with_query_string", Request(QUIZ, method="GET"), mail=mail_of(QUIZ),
         log=[DELIVERED]),
    Case("utf8_form_with_charset", Request(UTF8_FIELDS), ini="Charset=utf-8\r\n",
         content_type="text/html; charset=utf-8",
         page=("<html><HEAD><title>Thanks</title></HEAD><BODY>\r\nTrès bien: 2/2 ✓\r\n"
               "</BODY></HTML>\r\n").encode("utf-8"),
         mail=mail_of(UTF8_FIELDS, subject="=?utf-8?Q?Plan=C3=A8tes?=", charset="utf-8"),
         log=[DELIVERED.replace("Planets", "Planètes").encode("utf-8").decode("latin-1")]),
] + [
    # Whose address goes where: From is the school's, so that relays with a login and DMARC at
    # the student's domain (yahoo.com, aol.com, outlook.com publish p=reject) let the mail
    # through; the student is in Reply-To and in From's display name; a bounce goes to the
    # school. What a student types is text: no header line, recipient or encoded word of theirs.
    Case("student_" + name, Request(quiz_with(zdStudentEmail=student)),
         mail=mail_of(quiz_with(zdStudentEmail=student), mail_from=mail_from, sender=sender,
                      reply_to=reply_to, **header),
         ini=ini, log=[DELIVERED.replace(STUDENT, shown)])
    for name, student, ini, mail_from, sender, reply_to, shown, header in [
        ("named_yahoo", "Sam Student <sam@yahoo.com>", "", TEACHER,
         "Sam Student via quiz <%s>" % TEACHER, "Sam Student <sam@yahoo.com>", None, {}),
        ("quoted_aol", '"Sam \\"S\\" Lee" <sam@aol.com>', "", TEACHER,
         '"Sam \\"S\\" Lee via quiz" <%s>' % TEACHER, '"Sam \\"S\\" Lee" <sam@aol.com>',
         '\\"Sam \\\\\\"S\\\\\\" Lee\\" <sam@aol.com>', {}),
        ("line_break_and_bcc_outlook", "Sam\r\nBcc: victim@evil.example <sam@outlook.com>", "",
         TEACHER, '"SamBcc: victim@evil.example via quiz" <%s>' % TEACHER,
         '"SamBcc: victim@evil.example" <sam@outlook.com>',
         "Sam\\x0D\\x0ABcc: victim@evil.example <sam@outlook.com>", {}),
        ("typed_encoded_word", "=?utf-8?Q?Head?= <sam@yahoo.com>", "", TEACHER,
         "=?iso-8859-1?Q?=3D=3Futf-8=3FQ=3FHead=3F=3D_via_quiz?=\r\n <%s>" % TEACHER,
         "=?iso-8859-1?Q?=3D=3Futf-8=3FQ=3FHead=3F=3D?= <sam@yahoo.com>", None, {}),
        ("not_an_address", "Sam", "", TEACHER, "<%s>" % TEACHER, None, None, {}),
        ("site_sender_and_bounce_to", STUDENT,
         "Sender=quiz@school.example\r\nBounceTo=bounces@school.example\r\n",
         "bounces@school.example", '"%s via quiz" <quiz@school.example>' % STUDENT,
         "<%s>" % STUDENT, None, {}),
        ("sender_student_keeps_the_old_way", "Ann <%s>" % STUDENT, "Sender=student\r\n", STUDENT,
         "Ann <%s>" % STUDENT, None, None, {}),
        ("subject_setting", "Sam Lee <sam@yahoo.com>", "Subject=%QUIZ% - %STUDENT%\r\n",
         TEACHER, "Sam Lee via quiz <%s>" % TEACHER, "Sam Lee <sam@yahoo.com>", None,
         {"subject": "Planets - Sam Lee"}),
    ]
    for shown in [student.replace("\"", "\\\"") if shown is None else shown]
] + [
    # 1,200 characters of a student's name and 200 'ü' of a teacher's: bounded (with a log line)
    # and folded, so that the server takes every header line.
    Case("long_display_names", Request(LONG_NAMES), ini="Charset=utf-8\r\n",
         content_type="text/html; charset=utf-8", page=thanks("Well done"),
         mail=mail_of(LONG_NAMES, charset="utf-8",
                      to="\r\n ".join(["=?utf-8?Q?" + "=C3=BC" * 10 + "?="] * 6
                                       + ["=?utf-8?Q?" + "=C3=BC" * 4 + "?= <%s>" % TEACHER]),
                      sender="n" * 64 + " via\r\n quiz <%s>" % TEACHER,
                      reply_to="n" * 64 + "\r\n <sam@yahoo.com>"),
         log=["QuizMail: the display name of zdStudentEmail is cut to 64 characters",
              "QuizMail: the display name of MailMarksTo is cut to 64 characters",
              DELIVERED.replace(STUDENT, "n" * 300 + "...")]),
    Case("thanks_page", Request(QUIZ), ini="ThanksPage=thanks.html\r\n",
         files={"thanks.html": THANKS_TEMPLATE},
         page=(b"<!DOCTYPE html>\r\n<title>Planets</title>\r\n"
               b"<p>Thank you. " + latin1(SCORE_ON_PAGE) + b"</p>\r\n"
               b"<p>Planets again: " + latin1(SCORE_ON_PAGE) + b"</p>\r\n"),
         mail=mail_of(QUIZ), log=[DELIVERED]),
]


# ---------------------------------------------------------------------------------------------
# The engines.

def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def parse_cgi_output(raw, status_form):
    """(status, content type, page, header lines) of a response a program wrote itself.
    status_form: "status line" (HTTP/1.x first, 200 included) or "header" (a Status: line when not
    200, none for 200)."""
    head, sep, page = raw.partition(b"\r\n\r\n")
    if not sep:
        raise AssertionError("no end of the header block in %r" % raw[:300])
    lines = head.decode("latin-1").split("\r\n")
    status = "200 OK"
    rest = lines
    if status_form == "status line":
        m = re.match(r"HTTP/1\.[01] (\d{3} .*)\Z", lines[0])
        if not m:
            raise AssertionError("no status line first: %r" % lines)
        status, rest = m.group(1), lines[1:]
    elif status_form == "header":
        found = [line for line in lines if line.lower().startswith("status:")]
        if found:
            status = found[0].split(":", 1)[1].strip()
            if status.startswith("200"):
                raise AssertionError("a Status line for 200: %r" % lines)
        rest = [line for line in lines if not line.lower().startswith("status:")]
    if any(line.startswith("HTTP/") for line in rest):
        raise AssertionError("a second status line: %r" % lines)
    types = [line.split(":", 1)[1].strip() for line in rest
             if line.lower().startswith("content-type:")]
    if len(types) != 1:
        raise AssertionError("not one content-type line: %r" % lines)
    others = [line for line in rest if not line.lower().startswith("content-type:")]
    retry = [line.split(":", 1)[1].strip() for line in others
             if line.lower().startswith("retry-after:")]
    others = [line for line in others if not line.lower().startswith("retry-after:")]
    return Response(status, types[0], page, others, retry[0] if retry else None)


def run_program(argv, env, body, cwd, timeout=60):
    proc = subprocess.run(argv, input=body, env=env, cwd=cwd, capture_output=True,
                          timeout=timeout, **RUN_AS)
    if proc.returncode != 0:
        raise AssertionError("%s exited with %d: %r" % (argv[0], proc.returncode, proc.stderr))
    return proc


def cgi_environment(request, software):
    env = {"PATH": "/usr/bin:/bin", "SERVER_SOFTWARE": software, "GATEWAY_INTERFACE": "CGI/1.1",
           "SERVER_PROTOCOL": "HTTP/1.1", "SERVER_NAME": "127.0.0.1", "SERVER_PORT": "80",
           "HTTP_HOST": "127.0.0.1",
           "REQUEST_METHOD": request.method, "SCRIPT_NAME": "/cgi-bin/zdmail",
           "QUERY_STRING": request.query(), "REMOTE_ADDR": "127.0.0.1"}
    if request.referer:
        env["HTTP_REFERER"] = request.referer
    if request.method == "POST":
        env["CONTENT_TYPE"] = request.content_type()
        env["CONTENT_LENGTH"] = request.declared_length()
    for name, value in request.headers:
        env["HTTP_" + name.upper().replace("-", "_")] = value
    return env


class Engine:
    """One way of running the gateway (see the top of this file). What the interface gives in its
    own way: status_form (see parse_cgi_output; "server" where a web server makes the status line
    from what the program wrote); read_limit (false where the server hands the form over decoded,
    so that the read limit has no part); listed_fields() and other_headers() below; host_result
    (a function of the page's status: what the host program reports, or None); cannot_send
    {case name: why the interface cannot carry that request}. known {case name: the fault under
    investigation that makes the engine's answer differ}."""
    name = None
    status_form = "server"
    read_limit = True
    # Whether an upload's file is still there when the mail that names it goes out.
    uploads_outlive_delivery = True

    def status_text(self, request, status):
        """The status line's number and reason phrase as the client gets them."""
        return "%d %s" % (status, REASONS[status])
    known = {}
    cannot_send = {}
    host_result = None

    def listed_fields(self, request, fields):
        """The fields as the mail lists them."""
        return fields

    def other_headers(self, case):
        """The header lines the program writes besides the status and Content-Type."""
        return []

    def ini_extra(self):
        """zdmail.ini lines the engine needs in every case."""
        return ""

    def start(self):
        raise NotImplementedError

    def stop(self):
        pass

    @property
    def program_dir(self):
        raise NotImplementedError

    def send(self, request):
        raise NotImplementedError


REASONS = {200: "OK", 400: "Bad Request", 403: "Forbidden", 413: "Content Too Large",
           429: "Too Many Requests", 500: "Internal Server Error", 503: "Service Unavailable"}
# lighttpd writes the status line itself, with reason phrases of its own.
LIGHTTPD_REASONS = {**REASONS, 413: "Payload Too Large"}


def make_program_dir(prefix):
    """A directory the gateway's user can write, with its Log/ ready."""
    root = tempfile.mkdtemp(prefix=prefix)
    os.chmod(root, 0o755)
    program_dir = os.path.join(root, "cgi-bin")
    os.makedirs(os.path.join(program_dir, "Log"))
    for d in (program_dir, os.path.join(program_dir, "Log")):
        os.chmod(d, 0o777)
    return root, program_dir


# A program that serves many requests reads MaxFormBytes when it starts, before a case sets it.
STARTED_BEFORE_THE_CASE = {"body_over_max_form_bytes_own_page": "MaxFormBytes is read when the "
                           "program starts, and this row's program started before the case"}


class LighttpdCgi(Engine):
    """build/zdmail under lighttpd. mode: the CGIMode of zdmail.ini ("NormalMode", or one of the
    resident server's, whose server is started by a first request and ended by its id)."""
    status_form = "server"

    def __init__(self, name, mode="NormalMode", known=None):
        self.name = name
        self.mode = mode
        # A resident server serving one request after another delivers once the request is
        # over, its uploads deleted: the mail names a file that is gone.
        self.uploads_outlive_delivery = mode != "ServerMode"
        if mode != "NormalMode":
            self.cannot_send = STARTED_BEFORE_THE_CASE
        self.known = known or {}
        self.server = None

    def ini_extra(self):
        return "CGIMode=%s\r\n" % self.mode

    def status_text(self, request, status):
        if request.content_length is not None:
            return super().status_text(request, status)  # the program's own, as its CGI child
        return "%d %s" % (status, LIGHTTPD_REASONS[status])

    def other_headers(self, case):
        # The web server writes the header; only a request sent as its CGI child shows the
        # program's own. An answer relayed from the resident server carries its length.
        if case.request.content_length is None:
            return None
        return [] if self.mode == "NormalMode" else ["Content-Length: %d" % len(case.page)]

    def start(self):
        require("lighttpd")
        self.server = WebServer("lighttpd", {"zdmail": ZDMAIL}).__enter__()
        if self.mode != "NormalMode":
            self.start_resident_server()

    def first_request(self):
        """A request before the cases, so that what a start writes to the log is not theirs."""
        write_ini(self, "")
        status, _, _ = self.server.request("GET", "/cgi-bin/zdmail?ScoreMessage=start")
        if status != 200:
            raise AssertionError("the first request gave %d" % status)

    def start_resident_server(self):
        self.first_request()
        deadline = time.monotonic() + 60
        while self.resident_pid() is None:
            if time.monotonic() > deadline:
                raise AssertionError("no resident server started")
            time.sleep(0.05)

    def resident_pid(self):
        try:
            with open(os.path.join(self.program_dir, "Temp", "zdmail_S.lock")) as f:
                # The server's id, then the kinds of request it serves.
                text = (f.read().split() or [""])[0]
        except OSError:
            return None
        return int(text) if text.isdigit() and os.path.exists("/proc/" + text) else None

    def stop(self):
        pid = self.resident_pid() if self.server else None
        if pid is not None:
            # It runs in a session of its own, beyond the web server's process group.
            for sig in (signal.SIGTERM, signal.SIGKILL):
                try:
                    os.kill(pid, sig)
                except ProcessLookupError:
                    break
                deadline = time.monotonic() + 5
                while os.path.exists("/proc/%d" % pid) and time.monotonic() < deadline:
                    time.sleep(0.05)
                if not os.path.exists("/proc/%d" % pid):
                    break
        if self.server:
            self.server.__exit__(None, None, None)

    @property
    def program_dir(self):
        return self.server.cgi_dir

    def send(self, request):
        if request.content_length is not None:
            return self.send_as_child(request)
        path = "/cgi-bin/zdmail"
        if request.method == "GET":
            path += "?" + request.query()
        headers = dict(request.headers)
        if request.referer:
            headers["Referer"] = request.referer
        if request.method == "POST":
            headers["Content-Type"] = request.content_type()
        status, hdrs, page = self.server.request(request.method, path, body=request.body() or None,
                                                 headers=headers, reason=True)
        if "content-length" in hdrs and int(hdrs["content-length"]) != len(page):
            raise AssertionError("content-length %s for %d bytes" % (hdrs["content-length"],
                                                                    len(page)))
        self.wait_request_end()
        return Response(status, hdrs.get("content-type"), page,
                        retry_after=hdrs.get("retry-after"))

    def wait_request_end(self):
        """The CGI process may still run when its answer is complete; its request ends when it
        does (a resident server's request ends before the short-lived process that handed it
        over)."""
        deadline = time.monotonic() + 60
        while cgi_children(self.server.proc.pid):
            if time.monotonic() > deadline:
                raise AssertionError("the CGI program still runs a minute after its answer")
            time.sleep(0.01)

    def send_as_child(self, request):
        # lighttpd answers a Content-Length that is no number itself; the program sees such a
        # request only from a server that passes it on, as the CGI child it starts.
        env = cgi_environment(request, "lighttpd/1.4")
        proc = run_program([os.path.join(self.program_dir, "zdmail")], env, request.body(),
                           self.program_dir)
        return parse_cgi_output(proc.stdout, "status line")


def cgi_children(pid):
    """The ids of the processes whose parent is `pid` and whose program is zdmail."""
    out = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                stat = f.read()
        except OSError:
            continue
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        if int(stat[stat.rindex(")") + 2:].split()[1]) == pid and name == "zdmail":
            out.append(int(entry))
    return out


class LighttpdFastCgiServer(WebServer):
    """lighttpd that runs the programs through mod_fastcgi: it starts each once (bin-path) with a
    listening socket as standard input, and hands it every request on that socket."""

    def _lighttpd(self, docroot):
        cmd = super()._lighttpd(docroot)
        conf = cmd[-1]
        with open(conf) as f:
            text = f.read()
        apps = ", ".join(
            '"/cgi-bin/%s" => (("bin-path" => "%s", "socket" => "%s", "max-procs" => 1, '
            '"check-local" => "disable"))'
            % (name, os.path.join(self.cgi_dir, name), os.path.join(self.run_dir, name + ".sock"))
            for name in self.cgi_programs)
        text = text.replace('"mod_cgi"', '"mod_fastcgi"')
        text = text.replace('$HTTP["url"] =~ "^/cgi-bin/" { cgi.assign = ("" => "") }',
                            "fastcgi.server = (%s)" % apps)
        with open(conf, "w") as f:
            f.write(text)
        return cmd


def fastcgi_request(socket_path, params, body, timeout=30):
    """The bytes of FCGI_STDOUT that one responder request on the socket gives, as a web server
    sends it: begin, the parameters, the body, each stream closed by an empty record."""
    def record(kind, content=b""):
        return struct.pack(">BBHHBB", 1, kind, 1, len(content), 0, 0) + content

    def pair(name, value):
        def length(n):
            return bytes([n]) if n < 128 else struct.pack(">I", n | 0x80000000)
        return length(len(name)) + length(len(value)) + name + value

    pairs = b"".join(pair(latin1(k), latin1(v)) for k, v in params.items())
    data = record(1, struct.pack(">HB5x", 1, 0)) + record(4, pairs) + record(4)
    data += b"".join(record(5, body[at:at + 65535]) for at in range(0, len(body), 65535))
    data += record(5)
    out = b""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(timeout)
        s.connect(socket_path)
        s.sendall(data)
        received = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                raise AssertionError("the application closed before FCGI_END_REQUEST")
            received += chunk
            while len(received) >= 8:
                _, kind, _, size, padding, _ = struct.unpack(">BBHHBB", received[:8])
                if len(received) < 8 + size + padding:
                    break
                content, received = received[8:8 + size], received[8 + size + padding:]
                if kind == 6:
                    out += content
                elif kind == 3:
                    return out


class LighttpdFastCgi(LighttpdCgi):
    """build/zdmail as a FastCGI application under lighttpd (mod_fastcgi, bin-path): one process
    serves every case. A request lighttpd would refuse goes to the application's socket as the
    records a server that passes it on would send; the status is then a Status: line."""

    def __init__(self, name, known=None):
        super().__init__(name, known=known)
        self.cannot_send = STARTED_BEFORE_THE_CASE
        # The page goes before the mail, and the uploads with the request.
        self.uploads_outlive_delivery = False

    def ini_extra(self):
        return ""

    def wait_request_end(self):
        pass  # the application ends a request (FCGI_END_REQUEST) before lighttpd answers it

    def other_headers(self, case):
        return [] if case.request.content_length is not None else None

    def send_as_child(self, request):
        params = cgi_environment(request, "lighttpd/1.4")
        del params["PATH"]
        # lighttpd numbers the sockets of the processes it starts: zdmail.sock-0.
        sockets = [n for n in os.listdir(self.server.run_dir) if n.startswith("zdmail.sock")]
        if len(sockets) != 1:
            raise AssertionError("not one FastCGI socket: %r" % sockets)
        raw = fastcgi_request(os.path.join(self.server.run_dir, sockets[0]), params,
                              request.body())
        return parse_cgi_output(raw, "header")

    def start(self):
        require("lighttpd")
        self.server = LighttpdFastCgiServer("lighttpd", {"zdmail": ZDMAIL}).__enter__()
        self.first_request()
        # The application says that it serves once its workers run, which may be after the first
        # answer; the cases' logs start after that line.
        deadline = time.monotonic() + 60
        while not any("FastCGI: serving" in line for line in log_lines(self)):
            if time.monotonic() > deadline:
                raise AssertionError("the FastCGI application logged no start")
            time.sleep(0.05)


class WinCgiDataFile(Engine):
    """build/zdmail started with a Windows-CGI data file: the form's fields in [Form Literal]
    (further values of a name as name_1, name_2), a multipart body in the content file, the
    page in the output file. This convention gives a status only in a Status: header."""
    status_form = "header"
    # The server has decoded the form into the data file: no body is read.
    read_limit = False

    def listed_fields(self, request, fields):
        # A post's fields come back as the data file lists them: upper-cased, sorted within each
        # section, [Form Literal] before [Form External] (the values over 254 bytes).
        def external(values):
            return any(len(v) > 254 for v in values)
        if request.method == "POST" and not request.multipart:
            return sorted((k.upper(), v) for k, v in fields if not external(v)) + \
                sorted((k.upper(), v) for k, v in fields if external(v))
        return fields

    def __init__(self, name, known=None, cannot_send=None):
        self.name = name
        self.known = known or {}
        self.cannot_send = cannot_send or {}

    def start(self):
        self.root, self.dir = make_program_dir("zd-table-wincgi-")
        shutil.copy(ZDMAIL, os.path.join(self.dir, "zdmail"))

    def stop(self):
        if getattr(self, "root", None) and not os.environ.get("ZD_KEEP_TMP"):
            shutil.rmtree(self.root, ignore_errors=True)

    @property
    def program_dir(self):
        return self.dir

    def send(self, request):
        work = tempfile.mkdtemp(prefix="zd-table-wincgi-req-")
        os.chmod(work, 0o777)
        try:
            output = os.path.join(work, "request.out")
            datafile = os.path.join(work, "request.ini")
            with open(datafile, "wb") as f:
                f.write(self.data_file(request, work, output))
            os.chmod(datafile, 0o644)
            run_program([os.path.join(self.dir, "zdmail"), datafile], {"PATH": "/usr/bin:/bin"},
                        b"", self.dir)
            with open(output, "rb") as f:
                raw = f.read()
        finally:
            shutil.rmtree(work, ignore_errors=True)
        return parse_cgi_output(raw, self.status_form)

    def data_file(self, request, work, output):
        cgi = [("Request Protocol", "HTTP/1.1"), ("Request Method", request.method),
               ("Executable Path", "/cgi-bin/zdmail"), ("Server Software", "WebSite/1.1"),
               ("Server Name", "127.0.0.1"), ("Server Port", "80"),
               ("CGI Version", "CGI/1.2 (Win)"), ("Remote Address", "127.0.0.1"),
               ("Query String", request.query())]
        if request.referer:
            cgi.append(("Referer", request.referer))
        if request.method == "POST":
            cgi += [("Content Type", request.content_type()),
                    ("Content Length", request.declared_length())]
        literal = []
        external = []
        if request.multipart:
            content = os.path.join(work, "request.body")
            with open(content, "wb") as f:
                f.write(request.body())
            os.chmod(content, 0o644)
            cgi.append(("Content File", content))
        elif request.method == "POST":
            counts = {}
            for name, value in request.fields:
                n = counts.get(name.upper(), 0)
                counts[name.upper()] = n + 1
                name = name if n == 0 else "%s_%d" % (name, n)
                value = value if isinstance(value, bytes) else latin1(value)
                if len(value) > 254:
                    # Servers keep a long value in a file of its own: [Form External].
                    path = os.path.join(work, "field%d" % len(external))
                    with open(path, "wb") as f:
                        f.write(value)
                    os.chmod(path, 0o644)
                    external.append((name, "%s %d" % (path, len(value))))
                else:
                    literal.append((name, value))
        out = b"[CGI]\r\n"
        out += b"".join(b"%s=%s\r\n" % (latin1(k), latin1(v)) for k, v in cgi)
        if request.headers:
            out += b"\r\n[Extra Headers]\r\n"
            out += b"".join(b"%s=%s\r\n" % (latin1(k), latin1(v)) for k, v in request.headers)
        out += b"\r\n[System]\r\nOutput File=%s\r\n" % latin1(output)
        if literal:
            out += b"\r\n[Form Literal]\r\n"
            out += b"".join(b"%s=%s\r\n" % (latin1(k), v) for k, v in literal)
        if external:
            out += b"\r\n[Form External]\r\n"
            out += b"".join(b"%s=%s\r\n" % (latin1(k), latin1(v)) for k, v in external)
        return out


class ModuleHost(Engine):
    """build/zdmail.so, copied into the program directory, under one of the table's host programs
    (tests/serverapi/*TableHost.cpp): the request from the environment and standard input, the
    answer on standard output. The server reads ahead `preread` bytes of the body and gives the
    rest at most `read_limit` bytes a call, as servers may."""

    def __init__(self, name, host, status_form, host_result, env=None, preread=64,
                 read_limit=4096, known=None, cannot_send=None):
        self.name = name
        self.host = host
        self.status_form = status_form
        self.host_result = host_result
        self.cannot_send = cannot_send or {}
        self.env = env or {}
        self.preread = preread
        self.read_limit = read_limit
        self.known = known or {}

    def start(self):
        require_built(self.host)
        if not os.path.exists(MODULE):
            raise AssertionError("not built: %s" % MODULE)
        self.root, self.dir = make_program_dir("zd-table-%s-" % self.name)
        shutil.copy(MODULE, os.path.join(self.dir, "zdmail.so"))

    def stop(self):
        if getattr(self, "root", None) and not os.environ.get("ZD_KEEP_TMP"):
            shutil.rmtree(self.root, ignore_errors=True)

    @property
    def program_dir(self):
        return self.dir

    def send(self, request):
        env = cgi_environment(request, "test-host/1.0")
        env.update(self.env)
        env["ZD_HOST_PREREAD"] = str(self.preread)
        env["ZD_HOST_READ_LIMIT"] = str(self.read_limit)
        proc = run_program([self.host, os.path.join(self.dir, "zdmail.so")], env, request.body(),
                           self.dir)
        response = parse_cgi_output(proc.stdout, self.status_form)
        response.host_result = proc.stderr.decode("latin-1").strip()
        return response


# A row's known= names the faults under investigation that make its answers differ: remove an
# entry once its fault is mended on main (the case then passes as an unexpected success, which
# fails the run).
ENGINES = [
    LighttpdCgi("cgi"),
    WinCgiDataFile("wincgi",
                   cannot_send={"student_line_break_and_bcc_outlook": "a data file's value is one "
                                "line: the form's value ends at its line break"}),
    LighttpdCgi("server", mode="ServerMode"),
    LighttpdCgi("server_thread", mode="ServerThreadMode"),
    LighttpdFastCgi("fastcgi"),
    # The engine writes its own status line, "HTTP/1.0 ...", through WriteClient, and tells the
    # server the status for its log (dwHttpStatusCode).
    ModuleHost("isapi", ISAPI_HOST, "status line",
               lambda status: "result=1 status=%d" % status,
               cannot_send={"content_length_not_a_number": "an ISAPI server hands the body's "
                            "length over as a number (cbTotalBytes)"}),
    # The server composes the status line (HTTP/1.1) from the status the engine set; a refused
    # request is reported to it as failed (REQ_ABORTED, -1).
    ModuleHost("nsapi", NSAPI_HOST, "status line",
               lambda status: "result=0" if status == 200 else "result=-1",
               env={"LD_LIBRARY_PATH": FAKE_NS_DIR}),
]


# ---------------------------------------------------------------------------------------------
# Running a case and comparing.

def write_ini(engine, case_ini, port=None, settings=None):
    path = os.path.join(engine.program_dir, "zdmail.ini")
    if settings == "missing":
        return
    if settings == "directory":
        os.mkdir(path)
        return
    lines = ["[ServerSettings]", "SMTP=127.0.0.1", "RemotePort=%s" % (port or 1),
             "AllowedRecipients=%s, @school.example" % TEACHER]
    text = "\r\n".join(lines) + "\r\n" + engine.ini_extra() + case_ini
    with open(path, "w", encoding="latin-1") as f:
        f.write(text)
    os.chmod(path, 0o644)


def clear_state(engine):
    """Empties the log, the spool and the rate count, and removes the case's own files."""
    d = engine.program_dir
    ini = os.path.join(d, "zdmail.ini")
    if os.path.isdir(ini):
        os.rmdir(ini)
    elif os.path.exists(ini):
        os.unlink(ini)
    log_dir = os.path.join(d, "Log")
    for name in os.listdir(log_dir):
        os.unlink(os.path.join(log_dir, name))
    spool = os.path.join(d, "Spool")
    if os.path.isdir(spool):
        for sub in os.listdir(spool):
            path = os.path.join(spool, sub)
            if os.path.isdir(path):
                for name in os.listdir(path):
                    os.unlink(os.path.join(path, name))
    temp = os.path.join(d, "Temp")
    rate_files = [os.path.join(temp, n) for n in os.listdir(temp) if n.endswith(".rate")] \
        if os.path.isdir(temp) else []
    for path in rate_files + [os.path.join(d, "thanks.html")]:
        if os.path.exists(path):
            os.unlink(path)


def log_lines(engine):
    out = []
    log_dir = os.path.join(engine.program_dir, "Log")
    for name in sorted(os.listdir(log_dir)):
        with open(os.path.join(log_dir, name), "rb") as f:
            text = f.read().decode("latin-1")
        if text and not text.endswith("\r\n"):
            raise AssertionError("a log line without CR LF: %r" % text)
        out += text.split("\r\n")[:-1] if text else []
    return out


def wait_log(engine, count, seconds=60.0):
    """A resident server in ServerMode delivers after the page: the submission's log line
    follows it. Waits until the log holds `count` lines (bounded)."""
    deadline = time.monotonic() + seconds
    while len(log_lines(engine)) < count and time.monotonic() < deadline:
        time.sleep(0.02)


SPOOL_ID = r"\d+\.M\d{6}P\d+Q\d+R[0-9a-f]{16}\.\S+"
LOG_PREFIX = re.compile(r"\A\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,  \d{1,3} : ")


def normalise_log(lines, engine, down_port, logged_ids):
    """The lines without their time; the spool id that a submission's line
    names is taken out (and added to logged_ids)."""
    out = []
    for line in lines:
        m = LOG_PREFIX.match(line)
        if not m:
            raise AssertionError("log line without its time and number: %r" % line)
        line = line[m.end():]
        m = re.match(r"Main: quiz mail (" + SPOOL_ID + "): ", line)
        if m:
            logged_ids.add(m.group(1))
            line = line[m.end():]
        line = line.replace("port %d " % down_port, "port <down> ")
        line = re.sub(re.escape(engine.program_dir) + r"/[^ ]*\.tmp", "<upload>", line)
        line = line.replace(engine.program_dir + "/", "<dir>/")
        out.append(line)
    return out


def spool_texts(engine, down_port, logged_ids):
    """Each file of the spool as "<folder>/<name> <mode>: <text>", with the mail's body decoded;
    the name is "<logged id>" when the log names it, and the times, the size, the closed port and
    the mail's Date and Message-ID values are left out (the size is checked against the mail)."""
    out = []
    spool = os.path.join(engine.program_dir, "Spool")
    for sub in ("new", "failed", "tmp"):
        path = os.path.join(spool, sub)
        if not os.path.isdir(path):
            continue
        for name in sorted(os.listdir(path)):
            with open(os.path.join(path, name), "rb") as f:
                text = f.read().decode("latin-1")
            head, sep, mail = text.partition("\n\n")
            size = re.search(r"^Size: (\d+)$", head, re.M)
            if sep and size and int(size.group(1)) == len(mail):
                head = head.replace(size.group(0), "Size: <size of the mail>")
            head = re.sub(r"^(Created|Next): \d+$", r"\1: <time>", head, flags=re.M)
            head = head.replace("port %d " % down_port, "port <down> ")
            mail = re.sub(r"^Date: [^\r]*", "Date: <date>", mail, count=1, flags=re.M)
            mail = re.sub(r"^Message-ID: [^\r]*", "Message-ID: <id>", mail, count=1, flags=re.M)
            mail = mail.replace("X-Zdmail-Submission: %s\r\n" % name,
                                "X-Zdmail-Submission: <logged id>\r\n", 1)
            mail_head, mail_sep, mail_body = mail.partition("\r\n\r\n")
            mail_body = quopri.decodestring(mail_body.encode("latin-1")).decode("latin-1")
            mode = os.stat(os.path.join(path, name)).st_mode & 0o777
            out.append("%s/%s %04o: %s%s%s%s%s" % (
                sub, "<logged id>" if name in logged_ids else name, mode, head, sep, mail_head,
                mail_sep, mail_body))
    return out


def mail_answer(mail, engine):
    """What the table compares of a received mail (values of Date and Message-ID left out)."""
    head, sep, body = mail.raw.partition(b"\r\n\r\n")
    if not sep:
        raise AssertionError("no end of the mail's header: %r" % mail.raw[:300])
    header = []
    for line in head.decode("latin-1").split("\r\n"):
        name = line.split(":", 1)[0]
        if name == "Date":
            header.append("Date: <date>")
        elif name == "Message-ID":
            if not re.fullmatch(r"Message-ID: <[0-9a-f]{32}@[A-Za-z0-9.-]+>", line):
                raise AssertionError("Message-ID %r" % line)
            header.append("Message-ID: <id>")
        else:
            header.append(line)
    for line in body.split(b"\r\n"):
        if len(line) > 76 or any(b < 32 or b > 126 for b in line):
            raise AssertionError("a body line that is not quoted-printable: %r" % line)
    text = quopri.decodestring(body)
    return {"mail_from": mail.mail_from, "rcpt_tos": mail.rcpt_tos, "header": header,
            "body": text}


def body_lines(fields, engine, request):
    """The body lines the fields make, listed the way the engine hands them over: a name once,
    with its first value, and each further value on a line of its own."""
    grouped = {}
    for name, value in fields:
        grouped.setdefault(name, []).append(value if isinstance(value, bytes) else latin1(value))
    listed = engine.listed_fields(request, list(grouped.items()))
    return b"".join(latin1(k) + b": " + b"\r\n".join(values) + b"\r\n" for k, values in listed)


def abbreviated(answer):
    """The answer with each run of 200 or more equal bytes written as its length, so that a
    difference in a long field shows in a few lines."""
    def short(value):
        if isinstance(value, bytes):
            return re.sub(rb"(.)\1{199,}", lambda m: b"<%d x %r>" % (len(m.group(0)), m.group(1)),
                          value, flags=re.S)
        if isinstance(value, str):
            return re.sub(r"(.)\1{199,}", lambda m: "<%d x %r>" % (len(m.group(0)), m.group(1)),
                          value, flags=re.S)
        if isinstance(value, list):
            return [short(v) for v in value]
        if isinstance(value, dict):
            return {k: short(v) for k, v in value.items()}
        return value
    return short(answer)


def temp_files(engine):
    """Upload files left in the program directory or its Temp/ after the request."""
    left = []
    for d in (engine.program_dir, os.path.join(engine.program_dir, "Temp")):
        if os.path.isdir(d):
            left += [n for n in os.listdir(d) if n.endswith(".tmp")]
    return sorted(left)


class UploadReadingSink(SmtpSink):
    """Reads, while the mail server holds the mail, the files that its body names as uploads
    (name_FILENAME lines): the bytes the student sent must be there whole when the teacher's mail
    names them. A mail's uploads: {client file name: bytes, or None when the file is gone}."""

    async def handle_DATA(self, server, session, envelope):
        text = quopri.decodestring(envelope.content.partition(b"\r\n\r\n")[2])
        uploads = {}
        for m in re.finditer(rb"^(\S+)_FILENAME: (/[^\r\n]+)", text, re.M):
            client = re.search(rb"^" + re.escape(m.group(1)) + rb": ([^\r\n]*)", text, re.M)
            try:
                with open(m.group(2), "rb") as f:
                    data = f.read()
            except OSError:
                data = None
            uploads[client.group(1).decode("latin-1") if client else "?"] = data
        result = await super().handle_DATA(server, session, envelope)
        with self.cond:
            self.mails[-1].uploads = uploads
        return result


class EngineTableBase(unittest.TestCase):
    engine = None
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        require_built()
        cls.sink = UploadReadingSink().__enter__()
        try:
            cls.engine.start()
        except BaseException:
            try:
                cls.engine.stop()
            finally:
                cls.sink.__exit__(None, None, None)
            raise

    @classmethod
    def tearDownClass(cls):
        try:
            cls.engine.stop()
        finally:
            cls.sink.__exit__(None, None, None)

    def run_case(self, case):
        engine = self.engine
        down_port = closed_port()
        clear_state(engine)
        write_ini(engine, case.ini, port=down_port if case.smtp_down else self.sink.port,
                  settings=case.settings)
        for name, data in case.files.items():
            with open(os.path.join(engine.program_dir, name), "wb") as f:
                f.write(data)
        if case.prime:
            engine.send(Request(QUIZ))
            self.sink.wait_mails(1)
            wait_log(engine, 1)
            log_dir = os.path.join(engine.program_dir, "Log")
            for name in os.listdir(log_dir):
                os.unlink(os.path.join(log_dir, name))
        self.sink.reset()
        if case.readonly_dir:
            os.chmod(engine.program_dir, 0o555)
        try:
            response = engine.send(case.request)
        finally:
            os.chmod(engine.program_dir, 0o777)
            for name in case.files:
                os.unlink(os.path.join(engine.program_dir, name))
        # Each engine's send returns once its request has ended; a resident server in ServerMode
        # delivers after that, so a mail and its log line may follow (bounded waits).
        if case.mail is not None:
            try:
                self.sink.wait_mails(1, seconds=60)
            except AssertionError:
                pass  # the comparison shows what arrived
        wait_log(engine, len(case.log))
        got = self.answer(response, case, down_port)
        if os.environ.get("ZD_TABLE_DUMP"):
            print("\n== %s %s" % (engine.name, case.name), file=sys.stderr)
            pprint.pprint(got, stream=sys.stderr, width=100)
        self.assertEqual(abbreviated(got), abbreviated(self.wanted(case)),
                         "engine %s, case %s" % (engine.name, case.name))

    def answer(self, response, case, down_port):
        engine = self.engine
        mails = [mail_answer(m, engine) for m in self.sink.mails]
        logged_ids = set()
        for m in mails:
            m["body"] = re.sub(re.escape(engine.program_dir.encode()) + rb"/[^\r\n]*\.tmp",
                               b"<upload>", m["body"])
        log = normalise_log(log_lines(engine), engine, down_port, logged_ids)
        for m in mails:
            # The mail names the submission as its log line does.
            m["header"] = ["X-Zdmail-Submission: <logged id>"
                           if line.startswith("X-Zdmail-Submission: ")
                           and line.split(": ", 1)[1] in logged_ids else line
                           for line in m["header"]]
        retry = response.retry_after
        if retry is not None and retry.isdigit() and 3500 <= int(retry) <= 3600:
            retry = "<about an hour>"
        return {"status": response.status, "retry_after": retry,
                "content_type": response.content_type,
                "page": response.page, "mails": mails, "greetings": self.sink.greetings,
                "uploads": [m.uploads for m in self.sink.mails], "temp_left": temp_files(engine),
                "log": log,
                "spool": spool_texts(engine, down_port, logged_ids),
                "other_headers": response.other_headers, "host_result": response.host_result}

    def wanted(self, case):
        engine = self.engine
        request = case.request
        other_headers = engine.other_headers(case)
        if case.without_read_limit and not engine.read_limit:
            case = case.without_read_limit
        mails = []
        if case.mail is not None:
            # The mail sender leaves an empty line before the end of the data.
            mails.append({"mail_from": case.mail["mail_from"], "rcpt_tos": case.mail["rcpt_tos"],
                          "header": case.mail["header"],
                          "body": body_lines(case.mail["fields"], engine, request) + b"\r\n"})
        spool = case.spool
        if case.spool_body is not None:
            lines = body_lines(case.spool_body, engine, request).decode("latin-1")
            spool = [text.replace("<body>", lines) for text in spool]
        uploads = [{} for _ in mails]
        if mails and request.multipart:
            uploads = [{"orbit.png": UPLOAD if engine.uploads_outlive_delivery else None}]
        return {"status": engine.status_text(request, case.status),
                "retry_after": "<about an hour>" if case.retry_after else None,
                "content_type": case.content_type, "page": case.page,
                "mails": mails, "greetings": 1 if mails else 0, "spool": spool, "log": case.log,
                "uploads": uploads, "temp_left": [],
                "other_headers": other_headers,
                "host_result": engine.host_result(case.status) if engine.host_result else None}


def make_engine_class(engine):
    attrs = {"engine": engine}
    for case in CASES:
        def test(self, case=case):
            self.run_case(case)
        if case.name in engine.cannot_send:
            test = unittest.skip(engine.cannot_send[case.name])(test)
        elif case.name in engine.known:
            test = unittest.expectedFailure(test)
        attrs["test_" + case.name] = test
    return type("Engine_%s" % engine.name, (EngineTableBase,), attrs)


for _engine in ENGINES:
    globals()["Engine_%s" % _engine.name] = make_engine_class(_engine)
del _engine

if __name__ == "__main__":
    unittest.main(verbosity=2)
