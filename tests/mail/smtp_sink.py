"""SMTP sink for the mail tests: aiosmtpd on a free loopback port.

Usage: /usr/bin/python3 smtp_sink.py OUTDIR
Prints the port on its first line, then stores each message N as
  N.env   MAIL FROM on the first line, one RCPT TO per following line
  N.eml   the raw message data as received (after transparency removal)
  N.body  the decoded text body (the first part of a multipart message)
  N.att<i>, N.att<i>.name   each decoded attachment and its file name
  N.done  written last, so a reader never sees half a message.
"""
import asyncio
import email
import email.policy
import os
import sys

from aiosmtpd.smtp import SMTP


class Store:
    def __init__(self, outdir):
        self.outdir = outdir
        self.count = 0

    def path(self, n, suffix):
        return os.path.join(self.outdir, f"{n}.{suffix}")

    async def handle_DATA(self, server, session, envelope):
        self.count += 1
        n = self.count
        raw = envelope.original_content or envelope.content
        with open(self.path(n, "env"), "w") as f:
            f.write(envelope.mail_from + "\n")
            for rcpt in envelope.rcpt_tos:
                f.write(rcpt + "\n")
        with open(self.path(n, "eml"), "wb") as f:
            f.write(raw)
        message = email.message_from_bytes(raw, policy=email.policy.compat32)
        parts = message.get_payload() if message.is_multipart() else [message]
        with open(self.path(n, "body"), "wb") as f:
            f.write(parts[0].get_payload(decode=True) or b"")
        for i, part in enumerate(parts[1:]):
            with open(self.path(n, f"att{i}"), "wb") as f:
                f.write(part.get_payload(decode=True) or b"")
            with open(self.path(n, f"att{i}.name"), "w") as f:
                f.write(part.get_filename() or "")
        open(self.path(n, "done"), "w").close()
        return "250 OK"


async def main(outdir):
    store = Store(outdir)
    loop = asyncio.get_running_loop()
    server = await loop.create_server(
        lambda: SMTP(store, hostname="sink.test"), "127.0.0.1", 0)
    print(server.sockets[0].getsockname()[1], flush=True)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1]))
