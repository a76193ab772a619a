"""Hostile request input, run the way a web server runs the programs: zdmail and formecho as CGI
children with a crafted environment, arguments and standard input.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from gateway_util import (BINARY_DIR, GatewayDir, ini_text, require_built,  # noqa: E402
                          split_response)

# Settings whose mail server nobody answers at: the requests here name no recipient, so nothing is
# mailed; without settings the gateway would answer 503.
SETTINGS = ini_text(port=1)

FORMECHO = os.path.join(BINARY_DIR, "formecho")


def cgi_env(method="GET", query="", body=b"", content_type=None, length=None,
            software="lighttpd/1.4.69"):
    env = {"PATH": "/usr/bin:/bin", "SERVER_SOFTWARE": software, "GATEWAY_INTERFACE": "CGI/1.1",
           "REQUEST_METHOD": method, "QUERY_STRING": query}
    if method == "POST":
        env["CONTENT_TYPE"] = content_type or "application/x-www-form-urlencoded"
        env["CONTENT_LENGTH"] = str(len(body)) if length is None else length
    return env


def run(program, env, body=b"", args=(), cwd=None, close_stdin=False):
    """(stdout, exit code) of one CGI run, bounded in time."""
    proc = subprocess.run(
        [program, *args], input=None if close_stdin else body, env=env, cwd=cwd,
        stdin=subprocess.DEVNULL if close_stdin else None, capture_output=True, timeout=20,
        preexec_fn=(lambda: os.close(0)) if close_stdin else None)
    return proc.stdout, proc.returncode


def multipart(parts, boundary="zdBoundary1"):
    """parts: (name, value) for fields, (name, value, file name, type) for files."""
    out = b""
    for part in parts:
        name, value = part[0], part[1]
        out += b"--" + boundary.encode() + b"\r\n"
        if len(part) > 2:
            out += b'Content-Disposition: form-data; name="%s"; filename="%s"\r\n' % (
                name.encode(), part[2].encode())
            out += b"Content-Type: %s\r\n" % part[3].encode()
        else:
            out += b'Content-Disposition: form-data; name="%s"\r\n' % name.encode()
        out += b"\r\n" + value + b"\r\n"
    out += b"--" + boundary.encode() + b"--\r\n"
    return out, "multipart/form-data; boundary=" + boundary


class FormEchoUploads(unittest.TestCase):
    """Only a file this request stored is an upload: a _FILENAME field naming any other file is
    shown as the field it is, never opened."""

    @classmethod
    def setUpClass(cls):
        require_built(FORMECHO)
        cls.dir = tempfile.mkdtemp(prefix="zd-echo-")
        shutil.copy(FORMECHO, cls.dir)
        cls.program = os.path.join(cls.dir, "formecho")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def echo(self, env, body=b""):
        raw, code = run(self.program, env, body, cwd=self.dir)
        self.assertEqual(code, 0, raw)
        return split_response(raw)[1].decode("latin-1")

    def test_forged_filename_fields(self):
        form, ctype = multipart([("x", b"bytes", "a.txt", "text/plain"),
                                 ("x_FILENAME", b"/etc/passwd")])
        # A request that did store an upload, of another name.
        beside, beside_type = multipart([("u", b"bytes", "u.txt", "text/plain"), ("x", b"a"),
                                         ("x_FILENAME", b"/etc/passwd")])
        cases = [
            ("query names a system file", cgi_env(query="x=a&x_FILENAME=/etc/passwd"), b"",
             "x: a\r\nx_FILENAME: /etc/passwd\r\n"),
            ("query names an endless device", cgi_env(query="x=a&x_FILENAME=/dev/zero"), b"",
             "x: a\r\nx_FILENAME: /dev/zero\r\n"),
            ("no field of the base name", cgi_env(query="y_FILENAME=/etc/passwd"), b"",
             "y_FILENAME: /etc/passwd\r\n"),
            ("a field part beside a real upload",
             cgi_env("POST", body=form, content_type=ctype), form, None),
            ("fields beside another upload",
             cgi_env("POST", body=beside, content_type=beside_type), beside, None),
        ]
        for name, env, body, want in cases:
            with self.subTest(name):
                page = self.echo(env, body)
                self.assertNotIn("x: file", page)
                self.assertNotIn("root:", page)
                if want is not None:
                    self.assertEqual(page, want)
        leftovers = [n for n in os.listdir(self.dir) if n.endswith(".tmp")]
        self.assertEqual(leftovers, [])

    def test_stored_upload_is_still_hashed(self):
        form, ctype = multipart([("x", b"bytes", "a.txt", "text/plain")])
        page = self.echo(cgi_env("POST", body=form, content_type=ctype), form)
        self.assertEqual(page, "x: file a.txt, text/plain, 5 bytes, sha256 "
                               "277089d91c0bdf4f2e6862ba7e4a07605119431f5d13f726dd352b06f1b206a9"
                               "\r\n")


class GatewayRequestInput(unittest.TestCase):
    def setUp(self):
        require_built()

    def test_part_names_cannot_forge_fields(self):
        # Before, a part named "ScoreMessage=" put "_FILENAME=<temporary path>" on the page.
        cases = [
            ("file part named ScoreMessage=", [("ScoreMessage=", b"x", "a.txt", "text/plain")]),
            ("field part named ScoreMessage=", [("ScoreMessage=", b"forged")]),
            ("field part named a=&ScoreMessage", [("a=&ScoreMessage", b"forged")]),
        ]
        for name, parts in cases:
            with self.subTest(name):
                form, ctype = multipart(parts)
                with GatewayDir(SETTINGS) as gw:
                    raw, code = run(gw.program, cgi_env("POST", body=form, content_type=ctype),
                                    form, cwd=gw.path)
                self.assertEqual(code, 0)
                head, body = split_response(raw)
                self.assertEqual(head[0], "HTTP/1.0 200 OK")
                self.assertIn(b"\r\nno message\r\n", body)

    def test_content_length_that_is_no_number(self):
        for length in ["abc", "99999999999", "95.0", "0x10", "$10", "-1", "+3"]:
            for software, status in [("lighttpd/1.4.69", "HTTP/1.0 400 Bad Request"),
                                     ("Apache/2.4.62 (Debian)", "Status: 400 Bad Request"),
                                     ("Acme-Front/1.0 Apache/2.4", "Status: 400 Bad Request")]:
                with self.subTest(length=length, software=software), GatewayDir(SETTINGS) as gw:
                    env = cgi_env("POST", body=b"a=1", length=length, software=software)
                    raw, code = run(gw.program, env, b"a=1", cwd=gw.path)
                    self.assertEqual(code, 0)
                    head, body = split_response(raw)
                    self.assertEqual(head, [status, "content-type:text/plain"])
                    self.assertTrue(body.startswith(b"Bad Request"), body)
                    self.assertIn("Unhandled exception : '%s' is not a valid integer value"
                                  % length, gw.log_text())

    def test_closed_standard_input_ends_the_body(self):
        with GatewayDir(SETTINGS) as gw:
            env = cgi_env("POST", body=b"ScoreMessage=hi", length="15")
            raw, code = run(gw.program, env, cwd=gw.path, close_stdin=True)
        self.assertEqual(code, 0)
        head, body = split_response(raw)
        self.assertEqual(head[0], "HTTP/1.0 200 OK")
        self.assertIn(b"</BODY></HTML>", body)

    def test_arguments_from_the_query_string_are_no_commands(self):
        # Apache passes a query without "=" as the program's arguments.
        cases = [("START_SERVER", ["START_SERVER"]),
                 ("START%5FSERVER", ["START_SERVER"]),
                 ("x+START_SERVER", ["x", "START_SERVER"])]
        for query, args in cases:
            with self.subTest(query), GatewayDir(SETTINGS) as gw:
                env = cgi_env(query=query, software="Apache/2.4.62 (Debian)")
                raw, code = run(gw.program, env, args=args, cwd=gw.path)
                self.assertEqual(code, 0)
                head, body = split_response(raw)
                self.assertEqual(len(head), 1)
                self.assertTrue(head[0].startswith("content-type:text/html"), head)
                self.assertIn(b"Thanks", body)


if __name__ == "__main__":
    unittest.main(verbosity=2)
