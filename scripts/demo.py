"""The demo: lighttpd serving the sample quiz and the gateway as CGI, and a local SMTP server
that prints every mail, all on loopback. Started by scripts/demo.sh; Ctrl-C ends everything.
"""
import os
import signal
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "integration"))
sys.path.insert(0, os.path.join(ROOT, "scripts"))

import smtp_print  # noqa: E402
from webservers import WebServer, free_port  # noqa: E402

QUIZ_RECIPIENT = "marks@school.example"  # the quiz page's MailMarksTo


def demo_ini(smtp_port):
    # The sample quiz posts UTF-8 and has a trap field named "website"; the styled pages lie
    # beside the gateway. RateLimit stays at its default.
    return ("[ServerSettings]\r\n"
            "SMTP=127.0.0.1\r\n"
            "RemotePort=%d\r\n"
            "AllowedRecipients=%s\r\n"
            "Charset=utf-8\r\n"
            "TrapField=website\r\n"
            "ThanksPage=thanks.html\r\n"
            "TooManyPage=toomany.html\r\n"
            "TooLargePage=toolarge.html\r\n"
            "NotSentPage=notsent.html\r\n"
            "RefusedPage=refused.html\r\n" % (smtp_port, QUIZ_RECIPIENT)).encode()


# The styled page of every outcome, from examples/.
PAGES = ["thanks.html", "toomany.html", "toolarge.html", "notsent.html", "refused.html"]


def example(name):
    with open(os.path.join(ROOT, "examples", name), "rb") as f:
        return f.read()


def main():
    zdmail = os.path.join(ROOT, "build-demo", "zdmail")
    # The mails carry the students' names in any language.
    sys.stdout.reconfigure(errors="replace")
    for sig in (signal.SIGINT, signal.SIGTERM):
        signal.signal(sig, signal.default_int_handler)
    smtp = smtp_print.start(free_port())
    try:
        with WebServer("lighttpd", {"zdmail": zdmail},
                       static_files={"quiz.html": os.path.join(ROOT, "examples", "quiz.html")},
                       extra_files=dict({"zdmail.ini": demo_ini(smtp.port)},
                                        **{name: example(name) for name in PAGES})) as web:
            print("SMTP server printing each mail decoded on 127.0.0.1:%d" % smtp.port)
            print("Gateway:     %s" % os.path.join(web.cgi_dir, "zdmail"))
            print("Its log:     %s" % os.path.join(web.log_dir, "zdmail.Log"))
            print("             (one line per submission; removed at the end unless"
                  " ZD_KEEP_TMP=1 is set)")
            print()
            print("Open the quiz:  %s/quiz.html" % web.base_url())
            print("Press Ctrl-C to stop the web server and the SMTP server.", flush=True)
            try:
                while True:
                    signal.pause()
            except KeyboardInterrupt:
                print("\nstopping", flush=True)
    finally:
        smtp.stop()


if __name__ == "__main__":
    main()
