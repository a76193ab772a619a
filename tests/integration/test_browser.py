"""The sample quiz in a real browser: headless Chromium (driven by playwright-core) opens the quiz
page from lighttpd, answers and submits it; the thank-you page and the mail are checked. A
screenshot of the page is kept as build/artefacts/thanks.png.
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
from webservers import WebServer  # noqa: E402

BROWSER_DIR = os.path.join(SOURCE_DIR, "tests", "browser")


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
    def test_student_submits_quiz(self):
        require("lighttpd")
        require_built()
        require_playwright()
        artefacts = os.path.join(BINARY_DIR, "artefacts")
        os.makedirs(artefacts, exist_ok=True)
        screenshot = os.path.join(artefacts, "thanks.png")
        profile = tempfile.mkdtemp(prefix="zd-chromium-")
        try:
            with SmtpSink() as sink, WebServer(
                    "lighttpd", {"zdmail": ZDMAIL},
                    static_files={"quiz.html": os.path.join(SOURCE_DIR, "examples", "quiz.html")},
                    extra_files={"zdmail.ini": ini_text(port=sink.port)}) as web:
                proc = subprocess.run(
                    ["node", os.path.join(BROWSER_DIR, "quiz.mjs"),
                     web.base_url() + "/quiz.html", screenshot, profile],
                    cwd=BROWSER_DIR, capture_output=True, timeout=180)
                self.assertEqual(proc.returncode, 0, proc.stderr.decode(errors="replace"))
                shown = json.loads(proc.stdout.decode().strip().splitlines()[-1])
                mail, = sink.wait_mails(1)
        finally:
            shutil.rmtree(profile, ignore_errors=True)
        self.assertEqual(shown["title"], "Thanks")
        # The page's content type names no charset, so the browser guesses how to show the
        # student's 8-bit letter; the mail below checks the bytes.
        self.assertRegex(shown["text"], r"^Zo., you scored 3 out of 4\.$")
        self.assertTrue(os.path.getsize(screenshot) > 0)
        self.assertEqual(mail.rcpt_tos, [TEACHER])
        self.assertEqual(mail.mail_from, "zoe@pupils.example")
        self.assertEqual(mail.header("Subject").strip(), "Solar System Quiz")
        # The page posts in ISO-8859-1, the charset the mail declares.
        self.assertEqual(mail.body_lines(), [
            "QuizName: Solar System Quiz", "ScoreMessage: Zo\u00eb, you scored 3 out of 4.",
            "StudentName: Zo\u00eb", "zdStudentEmail: zoe@pupils.example", "Q1: Mercury",
            "Q2: Saturn", "Q3: Saturn", "Uranus", "Q4: 8 minutes"])


if __name__ == "__main__":
    unittest.main(verbosity=2)
