"""formecho as a standard CGI program under real web servers (lighttpd, apache2), over real HTTP.

What a browser would get is checked: status, headers and body. cgitest is the same echo form with
the kit's default AutoReadLimit (10000), so that the over-limit path is reachable with a small body.
"""
import hashlib
import os
import sys
import unittest
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from webservers import IN_CI, WebServer, multipart_body, require  # noqa: E402

BINARY_DIR = os.environ.get("ZD_BINARY_DIR", os.path.join(os.path.dirname(__file__), "../../build"))
FORMECHO = os.path.join(BINARY_DIR, "formecho")
CGITEST = os.path.join(BINARY_DIR, "cgitest")
SERVERS = {"lighttpd": "lighttpd", "apache2": "apache2"}



def echo_lines(body):
    return body.decode("latin-1").split("\r\n")[:-1] if body else []


class EchoUnderServer:
    """Mixed into one TestCase per server; KIND names the server."""

    KIND = None

    @classmethod
    def setUpClass(cls):
        require(cls.KIND)
        for path in (FORMECHO, CGITEST):
            if not os.access(path, os.X_OK):
                raise AssertionError("not built: %s" % path)
        cls.server = WebServer(cls.KIND, {"formecho": FORMECHO, "cgitest": CGITEST})
        cls.server.__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.server.__exit__(None, None, None)

    def assertPlainEcho(self, status, headers, body, want_lines):
        self.assertEqual(status, 200, body)
        self.assertTrue(headers.get("content-type", "").startswith("text/plain"), headers)
        self.assertEqual(echo_lines(body), want_lines)

    def test_get_with_query_string(self):
        status, headers, body = self.server.request(
            "GET", "/cgi-bin/formecho?name=Ann+Lee&score=%3E90%25&empty=")
        self.assertPlainEcho(status, headers, body, ["name: Ann Lee", "score: >90%", "empty: "])

    def test_empty_form_gets_the_late_header(self):
        # Nothing written by the handler: the request cycle's own header must still make a
        # well-formed answer.
        status, headers, body = self.server.request("GET", "/cgi-bin/formecho")
        self.assertPlainEcho(status, headers, body, [])

    def test_urlencoded_post(self):
        form = urllib.parse.urlencode({"QuizName": "Week 3", "answer": "a&b=c"})
        status, headers, body = self.server.request(
            "POST", "/cgi-bin/formecho", body=form,
            headers={"Content-Type": "application/x-www-form-urlencoded"})
        self.assertPlainEcho(status, headers, body, ["QuizName: Week 3", "answer: a&b=c"])

    def test_post_uses_body_not_query(self):
        status, headers, body = self.server.request(
            "POST", "/cgi-bin/formecho?fromquery=1", body="frombody=2",
            headers={"Content-Type": "application/x-www-form-urlencoded"})
        self.assertPlainEcho(status, headers, body, ["frombody: 2"])

    def test_multipart_upload_arrives_intact(self):
        # Bytes that a broken reader would mangle: CR LF pairs, zero bytes, a false delimiter.
        chunk = bytes(range(256)) + b"\r\n------zdBoundary\r\n\x00"
        data = (chunk * (3 * 1024 * 1024 // len(chunk) + 1))[: 3 * 1024 * 1024 + 17]
        form, ctype = multipart_body([
            ("upload", data, "C:\\My Docs\\marks.final.bin", "application/octet-stream"),
            ("comment", b"after the file"),
        ])
        status, headers, body = self.server.request(
            "POST", "/cgi-bin/formecho", body=form, headers={"Content-Type": ctype})
        self.assertPlainEcho(status, headers, body, [
            "upload: file C:\\My Docs\\marks.final.bin, application/octet-stream, %d bytes, "
            "sha256 %s" % (len(data), hashlib.sha256(data).hexdigest()),
            "comment: after the file",
        ])
        # The temporary files belong to the request and are gone after it.
        leftovers = [n for n in os.listdir(self.server.cgi_dir) if n.endswith(".tmp")]
        self.assertEqual(leftovers, [])

    def test_read_limit(self):
        cases = [
            ("equal to the limit", 10000, ["a: " + "x" * 9998]),
            ("one byte over", 10001, []),
        ]
        for name, size, want in cases:
            with self.subTest(name):
                form = "a=" + "x" * (size - 2)
                status, headers, body = self.server.request(
                    "POST", "/cgi-bin/cgitest", body=form,
                    headers={"Content-Type": "application/x-www-form-urlencoded"})
                self.assertPlainEcho(status, headers, body, want)
        self.assertEqual(self.server.log_text().count("Content length exceeds AutoReadLimit"), 1)

    def test_response_bytes_on_the_wire(self):
        # The raw answer shows what the server made of the engine's header block, status line
        # included: exactly one status line, the content type, and the body after the blank line.
        raw = self.server.raw_request(
            b"GET /cgi-bin/formecho?q=1 HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n")
        head, sep, body = raw.partition(b"\r\n\r\n")
        self.assertEqual(sep, b"\r\n\r\n", raw)
        lines = head.split(b"\r\n")
        self.assertRegex(lines[0], rb"^HTTP/1\.[01] 200 OK$")
        self.assertEqual([l for l in lines if l.startswith(b"HTTP/")], [lines[0]])
        self.assertIn(b"content-type: text/plain", b"\r\n".join(lines[1:]).lower())
        self.assertEqual(body, b"q: 1\r\n")


class Lighttpd(EchoUnderServer, unittest.TestCase):
    KIND = "lighttpd"


class Apache2(EchoUnderServer, unittest.TestCase):
    KIND = "apache2"


if __name__ == "__main__":
    unittest.main(verbosity=2)
