"""The sample quiz in a real browser: headless Chromium (driven by playwright-core) opens the quiz
page from lighttpd and submits it twice, as a Polish and as a Chinese student, going back by the
styled thank-you page's link; the names arrive intact on the page and in the mail. A screenshot
of the page is kept as build/artefacts/thanks.png. Then the built-in pages of the outcomes that
are not a thank-you, on a phone's width: readable text, nothing wider than the screen, and the
link back to the page that posted (screenshots build/artefacts/page<N>.png).
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from gateway_util import (BINARY_DIR, IN_CI, SOURCE_DIR, TEACHER, ZDMAIL, SmtpSink,  # noqa: E402
                          ini_text, require, require_built)
import urllib.parse  # noqa: E402
from webservers import WebServer  # noqa: E402

BROWSER_DIR = os.path.join(SOURCE_DIR, "tests", "browser")
EXAMPLES = os.path.join(SOURCE_DIR, "examples")
NAMES = ["\u0141ukasz \u017b\u00f3\u0142\u0107", "\u674e"]  # Łukasz Żółć, 李


def require_playwright():
    require("node")
    require("chromium")
    if os.path.isdir(os.path.join(BROWSER_DIR, "node_modules", "playwright-core")):
        return
    # The test command installs it (npm ci); a run straight from ctest installs it here.
    require("npm")
    proc = subprocess.run(["npm", "ci", "--no-audit", "--no-fund"], cwd=BROWSER_DIR,
                          capture_output=True, timeout=300)
    if proc.returncode != 0:
        message = "npm ci failed: %s" % proc.stderr.decode(errors="replace")
        if IN_CI:
            raise AssertionError(message)
        raise unittest.SkipTest(message)


class BrowserQuizTest(unittest.TestCase):
    def test_students_with_polish_and_chinese_names(self):
        require("lighttpd")
        require_built()
        require_playwright()
        artefacts = os.path.join(BINARY_DIR, "artefacts")
        os.makedirs(artefacts, exist_ok=True)
        screenshot = os.path.join(artefacts, "thanks.png")
        profile = tempfile.mkdtemp(prefix="zd-chromium-")
        with open(os.path.join(EXAMPLES, "thanks.html"), "rb") as f:
            thanks = f.read()
        try:
            with SmtpSink() as sink:
                ini = ini_text(port=sink.port, extra="Charset=utf-8\r\nTrapField=website\r\n"
                                                     "ThanksPage=thanks.html\r\n")
                with WebServer("lighttpd", {"zdmail": ZDMAIL},
                               static_files={"quiz.html": os.path.join(EXAMPLES, "quiz.html")},
                               extra_files={"zdmail.ini": ini, "thanks.html": thanks}) as web:
                    proc = subprocess.run(
                        ["node", os.path.join(BROWSER_DIR, "quiz.mjs"),
                         web.base_url() + "/quiz.html", screenshot, profile] + NAMES,
                        cwd=BROWSER_DIR, capture_output=True, timeout=240)
                    self.assertEqual(proc.returncode, 0, proc.stderr.decode(errors="replace"))
                    shown = json.loads(proc.stdout.decode().strip().splitlines()[-1])
                    mails = sink.wait_mails(len(NAMES))
                    log = web.log_text()
        finally:
            shutil.rmtree(profile, ignore_errors=True)
        self.assertTrue(os.path.getsize(screenshot) > 0)
        self.assertNotIn("refused", log)
        for i, (name, page, mail) in enumerate(zip(NAMES, shown, mails)):
            with self.subTest(name):
                score = "%s, you scored 3 out of 4." % name
                self.assertEqual(page["title"], "Thanks: Solar System Quiz")
                self.assertEqual(page["score"], score)
                self.assertTrue(page["quizUrlAfterBack"].endswith("/quiz.html"), page)
                self.assertEqual(mail.rcpt_tos, [TEACHER])
                self.assertEqual(mail.mail_from, TEACHER)
                self.assertEqual(mail.header("Reply-To"), "<student%d@pupils.example>" % i)
                self.assertEqual(mail.header("Content-Type"), "text/plain; charset=utf-8")
                self.assertEqual(mail.header("Subject").strip(), "Solar System Quiz")
                body = mail.message.get_payload(decode=True).decode("utf-8")
                self.assertEqual(body.rstrip("\r\n").split("\r\n"), [
                    "QuizName: Solar System Quiz", "ScoreMessage: " + score,
                    "StudentName: " + name, "zdStudentEmail: student%d@pupils.example" % i,
                    "website: ", "Q1: Mercury", "Q2: Saturn", "Q3: Saturn", "Uranus",
                    "Q4: 8 minutes"])


def form_page(fields, textarea=""):
    """A small form that posts `fields` (and a textarea's text) to the gateway."""
    inputs = "".join('<input type="hidden" name="%s" value="%s">' % (k, v) for k, v in fields)
    area = '<textarea name="Essay">%s</textarea>' % textarea if textarea else ""
    return ('<!DOCTYPE html><meta charset="utf-8"><form method="post" action="/cgi-bin/zdmail" '
            'accept-charset="utf-8">%s%s<button id="send">Send</button></form>'
            % (inputs, area)).encode()


class BrowserOutcomePagesTest(unittest.TestCase):
    def test_outcome_pages_on_a_phone(self):
        require("lighttpd")
        require_built()
        require_playwright()
        artefacts = os.path.join(BINARY_DIR, "artefacts")
        os.makedirs(artefacts, exist_ok=True)
        profile = tempfile.mkdtemp(prefix="zd-chromium-")
        quiz = [("MailMarksTo", TEACHER), ("QuizName", "Planets"),
                ("ScoreMessage", "You scored 3 out of 4.")]
        forms = {  # page name: (its form, the answer's status and title)
            # The results store keeps what the quiz's address may not be sent: the student is
            # told so.
            "refused.html": (form_page([("MailMarksTo", "spam@evil.example")] + quiz[1:]),
                             200, "Received"),
            "toolarge.html": (form_page(quiz, textarea="x" * 70000), 413, "Too large"),
            "toomany.html": (form_page(quiz), 429, "Too many answers"),
        }
        work = tempfile.mkdtemp(prefix="zd-forms-")
        for name, (html, _, _) in forms.items():
            with open(os.path.join(work, name), "wb") as f:
                f.write(html)
        try:
            with SmtpSink() as sink:
                ini = ini_text(port=sink.port, extra="Charset=utf-8\r\nRateLimit=1\r\n")
                with WebServer("lighttpd", {"zdmail": ZDMAIL},
                               static_files={n: os.path.join(work, n) for n in forms},
                               extra_files={"zdmail.ini": ini}) as web:
                    # This client's one mail this hour: the browser's quiz is over the RateLimit.
                    status, _, _ = web.request(
                        "POST", "/cgi-bin/zdmail", body=urllib.parse.urlencode(quiz),
                        headers={"Content-Type": "application/x-www-form-urlencoded"})
                    self.assertEqual(status, 200)
                    urls = [web.base_url() + "/" + n for n in forms]
                    proc = subprocess.run(
                        ["node", os.path.join(BROWSER_DIR, "pages.mjs"), artefacts, profile] + urls,
                        cwd=BROWSER_DIR, capture_output=True, timeout=240)
                    self.assertEqual(proc.returncode, 0, proc.stderr.decode(errors="replace"))
                    shown = json.loads(proc.stdout.decode().strip().splitlines()[-1])
        finally:
            shutil.rmtree(profile, ignore_errors=True)
            shutil.rmtree(work, ignore_errors=True)
        for url, (name, (_, status, title)), page in zip(urls, forms.items(), shown):
            with self.subTest(name):
                self.assertEqual((page["status"], page["title"]), (status, title))
                self.assertEqual(page["viewport"], "width=device-width, initial-scale=1")
                self.assertGreaterEqual(page["fontSize"], 16, page)
                self.assertGreaterEqual(page["textHeight"], 16, page)
                self.assertTrue(page["fits"], page)
                self.assertEqual(page["back"], url)


if __name__ == "__main__":
    unittest.main(verbosity=2)
