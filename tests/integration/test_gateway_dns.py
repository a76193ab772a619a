"""The gateway's host-name look-up under a name server that never answers: the request still ends
within MailTimeout with the mail in the spool and the cause in the log, while the hosts file and
numeric addresses keep working.

The gateway runs in a mount namespace of its own (unshare, as root) where /etc/resolv.conf names a
loopback name server of this test that swallows every query, and /etc/hosts is the test's; the
machine's own files are never touched.
"""
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from gateway_util import (TEACHER, GatewayDir, SmtpSink, ini_text, require,  # noqa: E402
                          require_built, split_response, thanks_page)
from test_gateway_cgi import QUIZ, encode  # noqa: E402
from test_gateway_tls import ScriptedPeer  # noqa: E402

# On its own the resolver would wait this long for an answer; MailTimeout must cut it short.
RESOLVER_TIMEOUT = 30
MAIL_TIMEOUT = 3
HOSTS_NAME = "mail.school.test"
DNS_NAME = "smtp.district.example"


class SilentNameServer:
    """UDP port 53 on a loopback address of its own: reads every query and answers none."""

    def __init__(self):
        self.address = "127.83.%d.%d" % (os.getpid() % 250 + 1, 53)
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((self.address, 53))
        self.sock.settimeout(0.2)
        self.queries = []
        self.stopping = False
        self.thread = threading.Thread(target=self.swallow, daemon=True)
        self.thread.start()

    def swallow(self):
        while not self.stopping:
            try:
                data, _ = self.sock.recvfrom(512)
            except socket.timeout:
                continue
            except OSError:
                return
            self.queries.append(data)

    def asked_for(self, name):
        wire = b"".join(bytes([len(p)]) + p.encode() for p in name.split(".")) + b"\0"
        return any(wire in q for q in self.queries)

    def close(self):
        self.stopping = True
        self.thread.join(5)
        self.sock.close()


class DnsGatewayCase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        require_built()
        require("unshare")
        require("mount")
        cls.tmp = tempfile.mkdtemp(prefix="zd-dns-")
        cls.dns = SilentNameServer()
        cls.resolv = os.path.join(cls.tmp, "resolv.conf")
        with open(cls.resolv, "w") as f:
            f.write("nameserver %s\noptions timeout:%d attempts:1\n"
                    % (cls.dns.address, RESOLVER_TIMEOUT))
        cls.hosts = os.path.join(cls.tmp, "hosts")
        with open(cls.hosts, "w") as f:
            f.write("127.0.0.1 localhost\n127.0.0.1 %s\n" % HOSTS_NAME)

    @classmethod
    def tearDownClass(cls):
        cls.dns.close()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def post(self, ini):
        """Posts the quiz to a fresh gateway that sees only the test's name server and hosts file;
        returns (log text, seconds taken)."""
        with GatewayDir(ini) as gw:
            program = gw.program
            gw.program = os.path.join(gw.path, "in-namespace.sh")
            with open(gw.program, "w") as f:
                f.write('#!/bin/sh\nexec unshare --mount --propagation private sh -c '
                        '\'mount --bind "$0" /etc/resolv.conf && mount --bind "$1" /etc/hosts '
                        '&& exec "$2"\' "%s" "%s" "%s"\n' % (self.resolv, self.hosts, program))
            os.chmod(gw.program, 0o755)
            raw, taken = gw.run_cgi(encode(QUIZ), timeout=RESOLVER_TIMEOUT * 3)
            _, body = split_response(raw)
            # Delivered or spooled, the student is thanked.
            self.assertEqual(body.decode().split("\r\n")[:3], thanks_page(QUIZ[-1][1]))
            return gw.log_text(), taken


class LookupTest(DnsGatewayCase):
    def test_a_silent_name_server_costs_no_more_than_mail_timeout(self):
        log, taken = self.post(ini_text(smtp=DNS_NAME, port=25,
                                        extra="MailTimeout=%d\r\n" % MAIL_TIMEOUT))
        self.assertTrue(self.dns.asked_for(DNS_NAME), "the name server was never asked")
        self.assertIn('the name servers gave no answer for the mail server name "%s" (SMTP in '
                      'zdmail.ini) within %d s (MailTimeout)' % (DNS_NAME, MAIL_TIMEOUT), log)
        self.assertIn("kept in the spool", log)
        # The resolver alone would have held the request for RESOLVER_TIMEOUT seconds.
        self.assertLess(taken, RESOLVER_TIMEOUT / 2, log)

    def test_hosts_file_and_numeric_addresses_need_no_name_server(self):
        for name, host in (("hosts file", HOSTS_NAME), ("numeric", "127.0.0.1")):
            with self.subTest(name), SmtpSink() as sink:
                log, _ = self.post(ini_text(smtp=host, port=sink.port,
                                            extra="MailTimeout=%d\r\n" % MAIL_TIMEOUT))
                self.assertRegex(log, r"^[^\n]*: delivered\r\n$")
                mail, = sink.wait_mails(1)
                self.assertEqual(mail.rcpt_tos, [TEACHER])

    def test_ehlo_goes_out_when_the_own_name_cannot_be_looked_up(self):
        # The fully qualified name for EHLO is the machine's own; the silent name server has it
        # not, and the test's hosts file neither. The greeting then uses the plain name in time.
        peer = ScriptedPeer({"EHLO": b"250-peer\r\n250 SIZE 1000\r\n", "QUIT": b"221 bye\r\n"})
        try:
            log, taken = self.post(ini_text(port=peer.port, extra="MailTimeout=%d\r\nTLS=starttls"
                                            "\r\n" % (MAIL_TIMEOUT * 2)))
        finally:
            peer.close()
        self.assertIn(b"EHLO %s\r\n" % socket.gethostname().encode(), peer.heard)
        self.assertIn("STARTTLS not offered by the server", log)
        self.assertLess(taken, RESOLVER_TIMEOUT / 2, log)


if __name__ == "__main__":
    unittest.main()
