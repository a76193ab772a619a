"""A local SMTP server for the demo: accepts every mail on a loopback port and prints it.

    /usr/bin/python3 scripts/smtp_print.py [port]

Runs until interrupted. Debian's aiosmtpd is visible only to /usr/bin/python3.
"""
import sys
import threading

from aiosmtpd.controller import Controller


class PrintingHandler:
    def __init__(self, out=sys.stdout):
        self.out = out
        self.lock = threading.Lock()

    async def handle_DATA(self, server, session, envelope):
        text = envelope.content.decode("latin-1")
        with self.lock:
            print("=" * 72, file=self.out)
            print("Mail from %s to %s" % (envelope.mail_from, ", ".join(envelope.rcpt_tos)),
                  file=self.out)
            print("-" * 72, file=self.out)
            print(text.replace("\r\n", "\n").rstrip("\n"), file=self.out)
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
