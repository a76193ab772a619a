"""The gateway's own settings and command line, run as a real CGI process against a real SMTP
server: the abuse limits (MaxRecipients, TrapField, RateLimit), Charset on the page and in the
mail, the ThanksPage template, and what a run by hand prints.
"""
import concurrent.futures
import os
import pwd
import subprocess
import sys
import time
import unittest
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from gateway_util import (NOT_SENT_TEXT, REFUSED_TEXT, TEACHER, ZDMAIL, GatewayDir,  # noqa: E402
                          SinkCase, ini_text, outcome_page, page_lines, require_built,
                          split_response, thanks_page, too_many_text)

POLISH = "\u0141ukasz \u017b\u00f3\u0142\u0107"
CHINESE = "\u674e"


def quiz(recipients=TEACHER, extra=(), name="Planets", score="Ann, you scored 1 out of 1."):
    return [("MailMarksTo", recipients), ("zdStudentEmail", "ann@pupils.example"),
            ("QuizName", name), ("Q1", "Mercury")] + list(extra) + [("ScoreMessage", score)]


def messages(log):
    """The messages of the log's lines, without date, time and request number."""
    return [line.split(" : ", 1)[1] for line in log.split("\r\n") if line]


SCORE = "Ann, you scored 1 out of 1."
REFUSED_PAGE = outcome_page("Not sent", REFUSED_TEXT, "Planets", SCORE)


def encode(fields, charset="latin-1"):
    return urllib.parse.urlencode(fields, encoding=charset).encode()


class SettingsCase(SinkCase):
    def post(self, gw, fields, charset="latin-1", addr="192.0.2.10"):
        raw, _ = gw.run_cgi(encode(fields, charset), extra_env={"REMOTE_ADDR": addr})
        return split_response(raw)


class LimitsTest(SettingsCase):
    def test_max_recipients_at_the_limit_and_one_over(self):
        allowed = "@staff.school.example"
        cases = [
            # name, MaxRecipients line, number of addresses, mailed
            ("default 5, five", "", 5, True),
            ("default 5, six", "", 6, False),
            ("set to 2, two", "MaxRecipients=2\r\n", 2, True),
            ("set to 2, three", "MaxRecipients=2\r\n", 3, False),
            ("0 is no cap", "MaxRecipients=0\r\n", 12, True),
        ]
        for name, setting, count, mailed in cases:
            with self.subTest(name):
                self.sink.reset()
                rcpts = ["t%d@staff.school.example" % i for i in range(count)]
                # Nothing keeps the answers: a refusal gets the not-sent page.
                with GatewayDir(self.ini(setting + "ResultsDatabase=none\r\n",
                                         allowed=allowed)) as gw:
                    header, body = self.post(gw, quiz(", ".join(rcpts)))
                    log = gw.log_text()
                self.assertEqual(page_lines(body), thanks_page(SCORE) if mailed else REFUSED_PAGE)
                self.assertEqual(header[0] == "HTTP/1.0 403 Forbidden", not mailed, header)
                line, = messages(log)
                if mailed:
                    mail, = self.sink.wait_mails(1)
                    self.assertEqual(mail.rcpt_tos, rcpts)
                    self.assertTrue(line.endswith(": delivered"), line)
                else:
                    self.assertEqual(self.sink.greetings, 0)
                    limit = 5 if not setting else int(setting.split("=")[1])
                    self.assertTrue(line.endswith(
                        "refused: %d recipients, more than MaxRecipients (%d); mail not sent"
                        % (count, limit)), line)

    def test_trap_field(self):
        cases = [
            ("trap set, left empty", "TrapField=website\r\n", [("website", "")], True),
            ("trap set, not sent", "TrapField=website\r\n", [], True),
            ("trap set, filled", "TrapField=website\r\n", [("website", "http://x.example")],
             False),
            ("no trap: the field is a field", "", [("website", "http://x.example")], True),
        ]
        for name, setting, extra, mailed in cases:
            with self.subTest(name):
                self.sink.reset()
                with GatewayDir(self.ini(setting)) as gw:
                    _, body = self.post(gw, quiz(extra=extra))
                    log = gw.log_text()
                self.assertEqual(page_lines(body), thanks_page("Ann, you scored 1 out of 1."))
                line, = messages(log)
                if mailed:
                    self.sink.wait_mails(1)
                    self.assertTrue(line.endswith(": delivered"), line)
                else:
                    self.assertEqual(self.sink.greetings, 0)
                    self.assertEqual(
                        line, 'Main: quiz mail not built: quiz "Planets", student '
                        '"ann@pupils.example", to "marks@school.example": refused: the trap field '
                        "(TrapField) 'website' was filled in; mail not sent")

    def test_rate_limit_at_the_limit_and_one_over(self):
        with GatewayDir(self.ini("RateLimit=3\r\n")) as gw:
            for _ in range(3):
                self.post(gw, quiz())
            self.assertEqual(len(self.sink.wait_mails(3)), 3)
            header, body = self.post(gw, quiz())
            # The window began with the first of the three: an hour, less what the posts took.
            retry = [int(line.split(":", 1)[1]) for line in header if line.startswith("Retry-After:")]
            self.assertEqual(header[0], "HTTP/1.0 429 Too Many Requests")
            self.assertEqual(len(retry), 1, header)
            self.assertTrue(3540 < retry[0] <= 3600, retry)
            self.assertEqual(page_lines(body), outcome_page("Too many answers", too_many_text(60),
                                                            "Planets", SCORE))
            self.post(gw, quiz(), addr="192.0.2.11")  # another client still gets through
            self.assertEqual(len(self.sink.wait_mails(4)), 4)
            lines = messages(gw.log_text())
            self.assertEqual(len(lines), 5)
            self.assertEqual([line.endswith(": delivered") for line in lines],
                             [True, True, True, False, True])
            self.assertTrue(lines[3].endswith("refused: client 192.0.2.10 has had 3 mails this "
                                              "hour; the RateLimit is 3; mail not sent"), lines[3])
            self.assertTrue(os.path.isfile(os.path.join(gw.path, "Temp", "zdmail.rate")))

    def write_rate_file(self, gw, lines, mode=0o700):
        temp = os.path.join(gw.path, "Temp")
        os.mkdir(temp)
        os.chmod(temp, mode)
        path = os.path.join(temp, "zdmail.rate")
        with open(path, "w") as f:
            f.write("".join(lines))
        return path

    def test_rate_limit_counts_ipv6_clients_by_their_slash_64(self):
        with GatewayDir(self.ini("RateLimit=2\r\n")) as gw:
            for addr in ["2001:db8:0:1::a", "2001:db8:0:1::b", "2001:db8:0:1:8a2e:370:7334:1",
                         "2001:db8:0:2::a", "192.0.2.10", "192.0.2.11"]:
                self.post(gw, quiz(), addr=addr)
            self.assertEqual(len(self.sink.wait_mails(5)), 5)
            lines = messages(gw.log_text())
        self.assertEqual([line.endswith(": delivered") for line in lines],
                         [True, True, False, True, True, True])
        self.assertTrue(lines[2].endswith("refused: client 2001:db8:0:1::/64 has had 2 mails this "
                                          "hour; the RateLimit is 2; mail not sent"), lines[2])

    def test_rate_file_faults(self):
        now = int(time.time())
        at_limit = ["10.%d.%d.%d %d 2\n" % (i >> 16, (i >> 8) & 255, i & 255, now - 60)
                    for i in range(4095)]
        folder = "the folder of the rate file %s is writable by others (mode 0777)"
        cases = [
            # name, rate file lines, Temp/ mode, address posting, mailed, log line before the
            # submission's ("{temp}": the Temp folder), the rate file afterwards (None: as before)
            ("full of clients at their limit: not counted, the mail goes",
             at_limit + ["10.255.0.0 %d 2\n" % (now - 30)], 0o700, "192.0.2.10", True,
             "Limits: mails of 192.0.2.10 not counted: the rate file is full: all its 4096 "
             "clients are at the RateLimit this hour; the mail goes", None),
            ("full: a client under the limit makes room, not an older one at it",
             ["10.255.0.1 %d 1\n" % (now - 30)] + at_limit, 0o700, "192.0.2.10", True, None,
             at_limit + ["192.0.2.10 {now} 1\n"]),
            ("full: a client at its limit is still refused",
             ["10.255.0.1 %d 1\n" % (now - 30)] + at_limit, 0o700, "10.0.0.0", False, None,
             None),
            ("a window more than an hour ahead is dropped",
             ["192.0.2.10 %d 2\n" % (now + 7200)], 0o700, "192.0.2.10", True, None,
             ["192.0.2.10 {now} 1\n"]),
            ("a Temp/ others may write to is neither read nor written",
             ["192.0.2.10 %d 2\n" % now], 0o777, "192.0.2.10", True,
             "Limits: mails of 192.0.2.10 not counted: " + folder + "; the mail goes", None),
        ]
        for name, lines, mode, addr, mailed, logged, after in cases:
            with self.subTest(name):
                self.sink.reset()
                with GatewayDir(self.ini("RateLimit=2\r\n")) as gw:
                    path = self.write_rate_file(gw, lines, mode)
                    before = time.time()
                    _, body = self.post(gw, quiz(), addr=addr)
                    page = page_lines(body)
                    if mailed:
                        self.assertEqual(page, thanks_page(SCORE))
                    else:
                        self.assertEqual(page[5], "<title>Too many answers</title>")
                    log = messages(gw.log_text())
                    with open(path) as f:
                        text = f.read()
                    temp = os.path.join(gw.path, "Temp")
                if mailed:
                    self.sink.wait_mails(1)
                    self.assertTrue(log[-1].endswith(": delivered"), log[-1])
                else:
                    self.assertEqual(self.sink.greetings, 0)
                    self.assertTrue(log[-1].endswith("refused: client %s has had 2 mails this "
                                                     "hour; the RateLimit is 2; mail not sent"
                                                     % addr),
                                    log[-1])
                self.assertEqual(log[:-1], [] if logged is None else [logged % temp
                                                                      if "%s" in logged
                                                                      else logged])
                if after is None:
                    self.assertEqual(text, "".join(lines))
                else:
                    stamps = {str(t) for t in range(int(before), int(time.time()) + 1)}
                    self.assertIn(text, {"".join(after).replace("{now}", t) for t in stamps})

    def test_rate_limit_0_is_off_and_keeps_no_file(self):
        with GatewayDir(self.ini("RateLimit=0\r\n")) as gw:
            for _ in range(4):
                self.post(gw, quiz())
            self.assertEqual(len(self.sink.wait_mails(4)), 4)
            self.assertFalse(os.path.exists(os.path.join(gw.path, "Temp", "zdmail.rate")))

    def test_concurrent_processes_share_the_count(self):
        limit, posts = 4, 12
        with GatewayDir(self.ini("RateLimit=%d\r\n" % limit)) as gw:
            with concurrent.futures.ThreadPoolExecutor(max_workers=6) as pool:
                list(pool.map(lambda _: self.post(gw, quiz()), range(posts)))
            self.assertEqual(len(self.sink.wait_mails(limit)), limit)
            self.assertEqual(gw.log_text().count("the RateLimit is 4; mail not sent"),
                             posts - limit)
        self.assertEqual(len(self.sink.mails), limit)


class CharsetAndPageTest(SettingsCase):
    def test_charset_of_page_and_mail(self):
        cases = [
            ("default", "", "latin-1", "Zo\u00eb", "iso-8859-1"),
            ("utf-8", "Charset=utf-8\r\n", "utf-8", POLISH + " " + CHINESE, "utf-8"),
            ("unusable name keeps the default", "Charset=utf 8\r\n", "latin-1", "Zo\u00eb",
             "iso-8859-1"),
        ]
        for name, setting, encoding, student, charset in cases:
            with self.subTest(name):
                self.sink.reset()
                with GatewayDir(self.ini(setting)) as gw:
                    header, body = self.post(
                        gw, quiz(extra=[("StudentName", student)], score=student + " <3"),
                        charset=encoding)
                self.assertIn("content-type:text/html; charset=%s" % charset, header)
                self.assertEqual(page_lines(body)[1],
                                 (student + " &lt;3").encode(encoding).decode("latin-1"))
                mail, = self.sink.wait_mails(1)
                self.assertEqual(mail.header("Content-Type"), "text/plain; charset=%s" % charset)
                text = mail.message.get_payload(decode=True).decode(encoding)
                self.assertIn("StudentName: %s\r\n" % student, text)

    def test_thanks_page_template(self):
        template = ("<!DOCTYPE html>\n<title>%QUIZ%</title>\r\n<p>%SCORE%</p>\n"
                    "<p>%SCORE% 100%</p>\n").encode()
        fields = quiz(name="Q&A <1>", score="<b>\"9\" & '10'</b>")
        with GatewayDir(self.ini("ThanksPage=pages/thanks.html\r\n")) as gw:
            os.makedirs(os.path.join(gw.path, "pages"))
            with open(os.path.join(gw.path, "pages", "thanks.html"), "wb") as f:
                f.write(template)
            _, body = self.post(gw, fields)
            self.assertNotIn("ThanksPage", gw.log_text())
        score = "&lt;b&gt;&quot;9&quot; &amp; &#39;10&#39;&lt;/b&gt;"
        self.assertEqual(page_lines(body), [
            "<!DOCTYPE html>", "<title>Q&amp;A &lt;1&gt;</title>", "<p>%s</p>" % score,
            "<p>%s 100%%</p>" % score])

    def test_missing_thanks_page_falls_back_and_logs(self):
        with GatewayDir(self.ini("ThanksPage=thanks.html\r\n")) as gw:
            _, body = self.post(gw, quiz())
            log = gw.log_text()
            self.assertIn("ThanksPage: %s/thanks.html not used, the built-in page is shown: "
                          "Cannot open file" % gw.path, log)
        self.assertEqual(page_lines(body), thanks_page("Ann, you scored 1 out of 1."))
        self.sink.wait_mails(1)


class UnknownNamesTest(SettingsCase):
    def test_unknown_names_logged_once_per_change_of_the_file(self):
        typos = "AllowedRecipent=x@school.example\r\n[ServerSetings]\r\nSMTP=elsewhere\r\n"
        warnings = ["QuizSettings: [ServerSetings]: unknown section, its keys are not read; "
                    "did you mean [ServerSettings]?",
                    "QuizSettings: AllowedRecipent: unknown key; did you mean AllowedRecipients?"]
        with GatewayDir(self.ini(typos)) as gw:
            for _ in range(3):
                self.post(gw, quiz())
            first = messages(gw.log_text())
            with open(os.path.join(gw.path, "zdmail.ini"), "ab") as f:
                f.write(b"; edited\r\n")
            self.post(gw, quiz())
            after_edit = messages(gw.log_text())[len(first):]
        self.sink.wait_mails(4)
        self.assertEqual([line for line in first if line.startswith("QuizSettings")], warnings)
        self.assertEqual(len(first), 5, first)
        self.assertEqual(after_edit[:2], warnings)
        self.assertEqual(len(after_edit), 3, after_edit)


class SettingsFileElsewhereTest(SettingsCase):
    """ZDMAIL_CONFIG (the process's own environment) and --config name the settings file; its
    LogDir, SpoolDir and StateDir move the folders, relative ones from the settings' folder."""

    def settings_dir(self, gw, extra):
        conf = os.path.join(gw.path, "conf")
        os.makedirs(conf)
        with open(os.path.join(conf, "zdmail.ini"), "wb") as f:
            f.write(self.ini(extra))
        return conf

    def test_settings_file_and_its_folders(self):
        with GatewayDir() as gw:
            state = os.path.join(gw.path, "state")
            conf = self.settings_dir(gw, "LogDir=logs\r\nSpoolDir=out/spool\r\nStateDir=%s\r\n"
                                         "RateLimit=5\r\n" % state)
            os.makedirs(os.path.join(conf, "out"))
            ini = os.path.join(conf, "zdmail.ini")
            raw, _ = gw.run_cgi(encode(quiz()), extra_env={"ZDMAIL_CONFIG": ini})
            self.assertEqual(page_lines(split_response(raw)[1]),
                             thanks_page("Ann, you scored 1 out of 1."))
            self.assertEqual(len(self.sink.wait_mails(1)), 1)
            with open(os.path.join(conf, "logs", "zdmail.Log"), "rb") as f:
                self.assertIn(b"delivered", f.read())
            self.assertTrue(os.path.isdir(os.path.join(conf, "out", "spool", "new")))
            self.assertTrue(os.path.isfile(os.path.join(state, "zdmail.rate")))
            self.assertEqual(sorted(os.listdir(gw.path)), ["conf", "state", "zdmail"])
            want = ["Settings: " + ini, "Log:      %s/logs/zdmail.Log" % conf,
                    "Spool:    %s/out/spool" % conf, "State:    " + state,
                    "Uploads:  " + state, "Results:  %s/Results" % conf, "Run:      %s/Temp" % conf]
            for how, args, env in (("--config", ["--config", ini, "--help"], {}),
                                   ("ZDMAIL_CONFIG", ["--help"], {"ZDMAIL_CONFIG": ini})):
                with self.subTest(how):
                    proc = subprocess.run([gw.program] + args, capture_output=True, timeout=30,
                                          env=dict(env, PATH="/usr/bin:/bin"), cwd="/")
                    self.assertEqual(proc.returncode, 0, proc.stderr)
                    lines = [line.strip() for line in proc.stdout.decode().splitlines()]
                    self.assertEqual(lines[-len(want):], want)

    def test_unreadable_settings_file_mails_nothing_and_says_why(self):
        for name, target in (("missing file", "conf/none.ini"), ("a folder", "conf")):
            with self.subTest(name), GatewayDir() as gw:
                self.settings_dir(gw, "")
                path = os.path.join(gw.path, target)
                raw, _ = gw.run_cgi(encode(quiz()), extra_env={"ZDMAIL_CONFIG": path})
                header, body = split_response(raw)
                self.assertEqual(header, ["HTTP/1.0 503 Service Unavailable",
                                          "content-type:text/html; charset=utf-8"])
                self.assertEqual(page_lines(body),
                                 outcome_page("Not sent", NOT_SENT_TEXT, quiz="Planets",
                                              score="Ann, you scored 1 out of 1.",
                                              charset="utf-8"))
                self.assertEqual((self.sink.mails, self.sink.greetings), ([], 0))
                reason = "Cannot open file %s. %s" % (
                    path, "Is a directory" if name == "a folder" else "No such file or directory")
                self.assertIn("the settings file is missing or unreadable (%s); mail not sent"
                              % reason, messages(gw.log_text())[-1])

    def test_a_request_cannot_name_the_settings_file(self):
        # Headers reach a CGI program as HTTP_ variables; only the web server sets ZDMAIL_CONFIG.
        with GatewayDir(self.ini()) as gw:
            gw.run_cgi(encode(quiz()), extra_env={"HTTP_ZDMAIL_CONFIG": "/nonexistent.ini"})
            self.assertEqual(len(self.sink.wait_mails(1)), 1)


class FastCgiWorkersTest(unittest.TestCase):
    def test_workers_out_of_range_are_logged(self):
        require_built()
        cores = os.cpu_count() or 1
        for value, logged in (("0", True), ("1", False), ("256", False), ("257", True),
                              ("many", True)):
            ini = ini_text(extra="FastCgiWorkers=%s\r\n" % value)
            with self.subTest(value), GatewayDir(ini) as gw:
                socket_path = os.path.join(gw.path, "zdmail.sock")
                proc = subprocess.Popen([gw.program, "--fastcgi", "unix:" + socket_path],
                                        env={"PATH": "/usr/bin:/bin"}, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                try:
                    deadline = time.monotonic() + 60
                    while "FastCGI: serving" not in gw.log_text():
                        self.assertLess(time.monotonic(), deadline, gw.log_text())
                        self.assertIsNone(proc.poll())
                        time.sleep(0.05)
                finally:
                    proc.terminate()
                    proc.wait(timeout=60)
                lines = [line for line in messages(gw.log_text()) if "FastCgiWorkers" in line]
                self.assertEqual(lines, ["FastCGI: FastCgiWorkers=%s is not a number from 1 to "
                                         "256; %d workers" % (value, 2 * cores)] if logged else [])


class CommandLineTest(unittest.TestCase):
    def run_zdmail(self, args, env=None):
        with GatewayDir() as gw:
            proc = subprocess.run([gw.program] + args, env=env or {"PATH": "/usr/bin:/bin"},
                                  stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
            # A run that serves nothing writes no log and leaves nothing behind.
            self.assertEqual(sorted(os.listdir(gw.path)), ["zdmail"])
            return proc, gw.path

    def test_options(self):
        cases = [
            # args, exit code, stdout must hold, stderr must hold
            (["--help"], 0, ["Usage: zdmail [OPTION]", "--version", "/zdmail.ini",
                             "/Log/zdmail.Log"], None),
            (["--version"], 0, ["zdmail "], None),
            (["--frobnicate"], 2, None, ["unknown option '--frobnicate'",
                                         "Usage: zdmail [OPTION]"]),
            (["--data.ini"], 2, None, ["unknown option '--data.ini'"]),
        ]
        for args, code, out, err in cases:
            with self.subTest(args):
                proc, path = self.run_zdmail(args)
                self.assertEqual(proc.returncode, code, proc.stderr)
                for want, got in ((out, proc.stdout), (err, proc.stderr)):
                    if want is None:
                        self.assertEqual(got, b"")
                    for part in want or []:
                        self.assertIn(part.encode(), got)
                if args == ["--help"]:
                    self.assertIn(os.path.join(path, "zdmail.ini").encode(), proc.stdout)

    def test_fastcgi_socket_in_a_missing_folder_names_the_folder_and_its_owner(self):
        user = pwd.getpwuid(os.geteuid()).pw_name
        proc, _ = self.run_zdmail(["--fastcgi", "unix:/run/zdmail-test-missing/zdmail.sock"])
        self.assertEqual((proc.returncode, proc.stdout), (1, b""))
        self.assertEqual(proc.stderr.decode(), (
            "zdmail: --fastcgi unix:/run/zdmail-test-missing/zdmail.sock: the folder "
            "/run/zdmail-test-missing does not exist; as root: install -d -m 0755 -o %s -g %s "
            "/run/zdmail-test-missing (after each boot for a folder in /run; systemd's "
            "RuntimeDirectory= makes it when the service starts)\n" % (user, user)))

    def test_version_is_the_builds(self):
        proc, _ = self.run_zdmail(["--version"])
        with open(os.path.join(os.path.dirname(ZDMAIL), "CMakeCache.txt")) as f:
            cache = f.read()
        self.assertIn("CMAKE_PROJECT_VERSION:STATIC=", cache)
        want = cache.split("CMAKE_PROJECT_VERSION:STATIC=", 1)[1].split("\n", 1)[0]
        self.assertEqual(proc.stdout, ("zdmail %s\n" % want).encode())

    def test_query_words_are_a_request_not_options(self):
        # An ISINDEX query reaches the program as arguments; it is the client's, never a command.
        env = {"PATH": "/usr/bin:/bin", "SERVER_SOFTWARE": "Apache/2.4", "REQUEST_METHOD": "GET",
               "GATEWAY_INTERFACE": "CGI/1.1", "QUERY_STRING": "--help"}
        # Settings, so that the request is served as any other: refused for want of a recipient.
        with GatewayDir(ini_text(port=1)) as gw:
            proc = subprocess.run([gw.program, "--help"], env=env, stdin=subprocess.DEVNULL,
                                  capture_output=True, timeout=30)
        self.assertEqual(proc.returncode, 0)
        header, body = split_response(proc.stdout)
        self.assertEqual(header, ["content-type:text/html; charset=iso-8859-1"])
        self.assertEqual(page_lines(body), thanks_page("no message"))


if __name__ == "__main__":
    unittest.main(verbosity=2)
