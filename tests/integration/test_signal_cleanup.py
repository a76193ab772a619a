"""The gateway ended by a signal while it talks to a mail server: the upload it stored is deleted.
A peer holds the SMTP dialogue (greets, then never answers HELO) so that the process is caught in
the middle of its request; and a client that went away before the page must not kill it.
"""
import glob
import os
import signal
import socket
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from gateway_util import TEACHER, GatewayDir, ini_text, require_built  # noqa: E402
from webservers import multipart_body  # noqa: E402


class HoldingPeer:
    """A loopback SMTP peer that greets, reads the client's HELO and then answers nothing."""

    def __init__(self):
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1)
        self.listener.settimeout(30)
        self.port = self.listener.getsockname()[1]
        self.conn = None

    def wait_for_helo(self):
        self.conn, _ = self.listener.accept()
        self.conn.settimeout(30)
        self.conn.sendall(b"220 holding peer\r\n")
        received = b""
        while b"\r\n" not in received:
            chunk = self.conn.recv(1024)
            if not chunk:
                raise AssertionError("the gateway closed before its HELO: %r" % received)
            received += chunk
        return received

    def close(self):
        if self.conn:
            self.conn.close()
        self.listener.close()


def upload_env(body_type, length):
    return {
        "PATH": "/usr/bin:/bin", "SERVER_SOFTWARE": "lighttpd/1.4", "GATEWAY_INTERFACE": "CGI/1.1",
        "REQUEST_METHOD": "POST", "CONTENT_TYPE": body_type, "CONTENT_LENGTH": str(length),
        "SCRIPT_NAME": "/cgi-bin/zdmail", "QUERY_STRING": "",
    }


UPLOAD = [("MailMarksTo", TEACHER.encode()), ("QuizName", b"Signals"),
          ("Essay", b"my essay\r\n" * 100, "essay.txt", "text/plain")]


class SignalCleanupTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        require_built()

    def start_upload(self, gw, peer_port, stdout):
        body, body_type = multipart_body(UPLOAD)
        with open(os.path.join(gw.path, "zdmail.ini"), "wb") as f:
            f.write(ini_text(port=peer_port))
        proc = subprocess.Popen([gw.program], stdin=subprocess.PIPE, stdout=stdout,
                                stderr=subprocess.PIPE, env=upload_env(body_type, len(body)),
                                cwd=gw.path)
        proc.stdin.write(body)
        proc.stdin.close()
        return proc

    def temp_files(self, gw):
        return glob.glob(os.path.join(gw.path, "*.tmp"))

    def test_ending_signals_delete_the_upload(self):
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            with self.subTest(signal=sig.name), GatewayDir() as gw:
                peer = HoldingPeer()
                proc = self.start_upload(gw, peer.port, subprocess.DEVNULL)
                try:
                    self.assertTrue(peer.wait_for_helo().startswith(b"HELO"))
                    stored = self.temp_files(gw)
                    self.assertEqual(len(stored), 1, os.listdir(gw.path))
                    with open(stored[0], "rb") as f:
                        self.assertEqual(f.read(), b"my essay\r\n" * 100)
                    proc.send_signal(sig)
                    self.assertEqual(proc.wait(timeout=30), -sig)
                    self.assertEqual(self.temp_files(gw), [])
                finally:
                    if proc.poll() is None:
                        proc.kill()
                        proc.wait(timeout=30)
                    proc.stderr.close()
                    peer.close()

    def test_client_gone_before_the_page(self):
        # The page goes to a pipe whose reader has closed: the write fails, SIGPIPE must not end
        # the process before it deletes the upload and exits normally.
        with GatewayDir() as gw:
            peer = HoldingPeer()
            read_end, write_end = os.pipe()
            os.close(read_end)
            proc = self.start_upload(gw, peer.port, write_end)
            os.close(write_end)
            try:
                peer.wait_for_helo()
                self.assertEqual(len(self.temp_files(gw)), 1)
                peer.conn.close()  # the send fails at once; the page follows
                self.assertEqual(proc.wait(timeout=30), 0)
                self.assertEqual(self.temp_files(gw), [])
            finally:
                if proc.poll() is None:
                    proc.kill()
                    proc.wait(timeout=30)
                proc.stderr.close()
                peer.close()


if __name__ == "__main__":
    unittest.main()
