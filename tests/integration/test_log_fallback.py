"""A Log/ folder the web server's user cannot write: each log line goes to standard error, marked
with the program's name, after one line that says why, and lands where each web server keeps a
CGI program's standard error: Apache's ErrorLog, lighttpd's server.breakagelog.
"""
import os
import pwd
import re
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from gateway_util import ZDMAIL, SmtpSink, ini_text, require, require_built  # noqa: E402
from test_gateway_cgi import QUIZ, encode  # noqa: E402
from webservers import WebServer  # noqa: E402

FORM = {"Content-Type": "application/x-www-form-urlencoded"}


class BreakageLogLighttpd(WebServer):
    """lighttpd with server.breakagelog: the file that takes its CGI programs' standard error."""

    def _lighttpd(self, docroot):
        cmd = super()._lighttpd(docroot)
        with open(cmd[-1], "a") as f:
            f.write('server.breakagelog = "%s"\n' % os.path.join(self.run_dir, "cgi-stderr.log"))
        return cmd


def web_user():
    return "www-data" if os.geteuid() == 0 else pwd.getpwuid(os.geteuid()).pw_name


class LogFallbackTest(unittest.TestCase):
    def test_lines_reach_the_web_servers_log_with_the_reason(self):
        require_built()
        cases = [
            # web server, its file for a CGI program's standard error, the prefix it adds
            ("apache2", WebServer, "error.log",
             r"\[[^\]]+\] \[cgi:error\] \[pid \d+:tid \d+\] \[client 127\.0\.0\.1:\d+\] AH01215: "
             r"stderr from DIR/zdmail: "),
            ("lighttpd", BreakageLogLighttpd, "cgi-stderr.log", r""),
        ]
        with SmtpSink() as sink:
            for kind, server, stderr_file, prefix in cases:
                with self.subTest(kind):
                    require(kind)
                    sink.reset()
                    with server(kind, {"zdmail": ZDMAIL},
                                extra_files={"zdmail.ini": ini_text(port=sink.port)}) as srv:
                        os.chmod(srv.log_dir, 0o555)
                        status, _, _ = srv.request("POST", "/cgi-bin/zdmail", encode(QUIZ), FORM)
                        self.assertEqual(status, 200)
                        sink.wait_mails(1)
                        with open(os.path.join(srv.run_dir, stderr_file)) as f:
                            text = f.read().replace(srv.cgi_dir, "DIR")
                        self.assertEqual(os.listdir(srv.log_dir), [])
                    lines = [line for line in text.splitlines() if "zdmail: " in line]
                    self.assertEqual(len(lines), 2, text)
                    self.assertRegex(lines[0], "^" + prefix + re.escape(
                        "zdmail: the log cannot be written (Cannot create file "
                        "DIR/Log/zdmail.Log. Permission denied), so its lines go to standard "
                        "error: the log's folder must be writable by %s" % web_user()) + "$")
                    self.assertRegex(lines[1], "^" + prefix + r'zdmail: Main: quiz mail \S+: quiz '
                                     r'"Planets", student "ann@pupils\.example", to '
                                     r'marks@school\.example: delivered$')


if __name__ == "__main__":
    unittest.main()
