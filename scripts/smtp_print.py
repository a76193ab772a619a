"""A local SMTP server for the demo: accepts every mail on a loopback port and prints it decoded
(encoded words in the header, quoted-printable in the body, the charset the mail declares).

    /usr/bin/python3 scripts/smtp_print.py [port]

Runs until interrupted. Debian's aiosmtpd is visible only to /usr/bin/python3.
"""
import email
import email.header
import email.policy
import sys
import threading

from aiosmtpd.controller import Controller


def decoded_header(value):
    """An RFC 2047 header value as text; a value that does not decode is shown as it came."""
    try:
        return str(email.header.make_header(email.header.decode_header(value)))
    except (LookupError, ValueError, UnicodeError):
        return str(value)


def decoded_mail(raw):
    """The mail as a person reads it: its header lines with encoded words decoded, an empty
    line, and the body decoded from its transfer encoding in the charset it declares."""
    message = email.message_from_bytes(raw, policy=email.policy.compat32)
    lines = ["%s: %s" % (name, decoded_header(value)) for name, value in message.items()]
    payload = message.get_payload(decode=True) or b""
    charset = message.get_content_charset() or "us-ascii"
    try:
        body = payload.decode(charset, errors="replace")
    except LookupError:
        body = payload.decode("latin-1")
    return "\n".join(lines) + "\n\n" + body.replace("\r\n", "\n").rstrip("\n")


class PrintingHandler:
    def __init__(self, out=sys.stdout):
        self.out = out
        self.lock = threading.Lock()

    async def handle_DATA(self, server, session, envelope):
        text = decoded_mail(envelope.original_content or envelope.content)
        with self.lock:
            print("=" * 72, file=self.out)
            print("Mail from %s to %s" % (envelope.mail_from, ", ".join(envelope.rcpt_tos)),
                  file=self.out)
            print("-" * 72, file=self.out)
            print(text, file=self.out)
            print("=" * 72, file=self.out, flush=True)
        return "250 Message accepted for delivery"


def start(port):
    """Starts the printing server on 127.0.0.1:port and returns its controller (call .stop())."""
    controller = Controller(PrintingHandler(), hostname="127.0.0.1", port=port)
    controller.start()
    return controller


if __name__ == "__main__":
    import signal
    controller = start(int(sys.argv[1]) if len(sys.argv) > 1 else 2525)
    print("SMTP server printing mails on 127.0.0.1:%d" % controller.port, flush=True)
    for sig in (signal.SIGINT, signal.SIGTERM):
        signal.signal(sig, signal.default_int_handler)
    try:
        while True:
            signal.pause()
    except KeyboardInterrupt:
        pass
    finally:
        controller.stop()
