"""The gateway started Windows-CGI style: a data file with the quiz fields on the command line
gives the same mail, and the page lands in the output file the data file names.
"""
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from gateway_util import (TEACHER, GatewayDir, SmtpSink, delivered_log_pattern,  # noqa: E402
                          ini_text, page_lines,
                          require_built, split_response, thanks_page)


def data_file(output_path, fields):
    lines = ["[CGI]", "Request Protocol=HTTP/1.0", "Request Method=POST",
             "Executable Path=/cgi-bin/zdmail", "Server Software=WebSite/1.1",
             "Server Name=127.0.0.1", "Server Port=80", "CGI Version=CGI/1.2 (Win)",
             "Remote Address=127.0.0.1", "Content Type=application/x-www-form-urlencoded",
             "Content Length=0", "", "[System]", "Output File=%s" % output_path, "",
             "[Form Literal]"]
    lines += ["%s=%s" % (k, v) for k, v in fields]
    return ("\r\n".join(lines) + "\r\n").encode("latin-1")


class WinCgiTest(unittest.TestCase):
    def test_data_file_request(self):
        require_built()
        fields = [("MailMarksTo", TEACHER), ("zdStudentEmail", "ann@pupils.example"),
                  ("QuizName", "Planets"), ("Q1", "Mercury"), ("Q3", "Saturn"),
                  ("Q3_1", "Uranus"), ("ScoreMessage", "You scored <2>")]
        with SmtpSink() as sink, GatewayDir(ini_text(port=sink.port)) as gw:
            output = os.path.join(gw.path, "request.out")
            datafile = os.path.join(gw.path, "request.ini")
            with open(datafile, "wb") as f:
                f.write(data_file(output, fields))
            env = {"PATH": "/usr/bin:/bin"}  # no SERVER_SOFTWARE: not a standard CGI start
            proc = subprocess.run([gw.program, datafile], env=env, cwd=gw.path,
                                  capture_output=True, timeout=60)
            self.assertEqual(proc.returncode, 0, proc.stderr)
            with open(output, "rb") as f:
                header, body = split_response(f.read())
            self.assertEqual(header, ["content-type:text/html; charset=iso-8859-1"])
            self.assertEqual(page_lines(body), thanks_page("You scored &lt;2&gt;"))
            mail, = sink.wait_mails(1)
            self.assertRegex(gw.log_text(), delivered_log_pattern())
        self.assertEqual(mail.rcpt_tos, [TEACHER])
        self.assertEqual(mail.mail_from, "ann@pupils.example")
        self.assertEqual(mail.header("Subject").strip(), "Planets")
        # The data file's form section lists its field names upper-cased in sorted order.
        self.assertEqual(mail.body_lines(), [
            "Q1: Mercury", "Q3: Saturn", "Uranus", "QUIZNAME: Planets",
            "SCOREMESSAGE: You scored <2>", "ZDSTUDENTEMAIL: ann@pupils.example"])


if __name__ == "__main__":
    unittest.main(verbosity=2)
