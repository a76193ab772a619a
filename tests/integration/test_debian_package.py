"""The Debian package: built from this tree with dpkg-buildpackage, checked by lintian, installed
with apt into a throw-away Debian 12 root made by debootstrap (never onto this machine), and there
the sample quiz posted through Apache (CGI) and through nginx with the FastCGI socket unit run the
way systemd runs it; the mails reach an aiosmtpd outside the root. An upgrade over itself keeps an
edited zdmail.ini; purge takes the spool, the state and the log.

The bootstrapped root is kept as a tar file in the build folder (debian-package-cache/), so that a
second run needs no download. Needs root; skipped, and says so, only when the package mirror
cannot be reached.
"""
import email.header
import hashlib
import html
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from gateway_util import BINARY_DIR, SOURCE_DIR, TEACHER, SmtpSink, free_port  # noqa: E402
from webservers import wait_for_port  # noqa: E402

MIRROR = os.environ.get("ZD_DEBIAN_MIRROR", "http://deb.debian.org/debian")
SUITE = "bookworm"
# What the root needs beyond a minimal Debian: the two web servers, systemd's tools
# (systemd-tmpfiles, systemd-socket-activate, deb-systemd-helper), and the libraries the package
# may come to link.
ROOT_PACKAGES = ["apache2", "nginx-light", "systemd", "libssl3", "libsqlite3-0", "libpq5",
                 "ca-certificates"]
CACHE = os.path.join(BINARY_DIR, "debian-package-cache")
STUDENT = "ann@pupils.example"
ANSWERS = [("StudentName", "Ann"), ("zdStudentEmail", STUDENT), ("website", ""),
           ("Q1", "Mercury"), ("Q2", "Jupiter"), ("Q3", "Saturn"), ("Q3", "Uranus"),
           ("Q4", "8 minutes")]
SCORE = "Ann, you scored 4 out of 4"


def log(text):
    """The transcript: what the test did and what the tools said, on standard output."""
    sys.stdout.write(text if text.endswith("\n") else text + "\n")
    sys.stdout.flush()


def run(args, timeout=1800, check=True, env=None, cwd=None, shown=20):
    """Runs a command; the transcript gets the command and the last `shown` lines it wrote."""
    log("$ " + " ".join(args))
    proc = subprocess.run(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, timeout=timeout, env=env, cwd=cwd)
    out = proc.stdout.decode("utf-8", "replace")
    if check and proc.returncode != 0:
        raise AssertionError("%s exited with %d:\n%s" % (args[0], proc.returncode, out[-6000:]))
    lines = out.splitlines()[-shown:] if shown else []
    if lines:
        log("".join("  " + line + "\n" for line in lines))
    return proc.returncode, out


def mirror_reachable():
    try:
        with urllib.request.urlopen("%s/dists/%s/Release" % (MIRROR, SUITE), timeout=20) as r:
            return r.status == 200
    except OSError:
        return False


def source_files():
    """The tree's files as git knows them (tracked and new), else every file but build output."""
    try:
        out = subprocess.run(["git", "-C", SOURCE_DIR, "ls-files", "-z", "--cached", "--others",
                              "--exclude-standard"], capture_output=True, check=True).stdout
        return [name for name in out.decode().split("\0") if name]
    except (OSError, subprocess.CalledProcessError):
        names = []
        for top, dirs, files in os.walk(SOURCE_DIR):
            dirs[:] = [d for d in dirs if not d.startswith(("build", ".git"))]
            names += [os.path.relpath(os.path.join(top, f), SOURCE_DIR) for f in files]
        return names


def build_package(workdir):
    """The package of this tree: taken from the cache when the tree's files are the same as when
    it was last built, else built with dpkg-buildpackage and kept there."""
    names = sorted(n for n in source_files() if os.path.isfile(os.path.join(SOURCE_DIR, n)))
    digest = hashlib.sha256()
    # The tests are not part of the package: a change to them needs no new one.
    for name in (n for n in names if not n.startswith("tests/")):
        with open(os.path.join(SOURCE_DIR, name), "rb") as f:
            digest.update(name.encode() + b"\0" + f.read() + b"\0")
    cached = os.path.join(CACHE, "zdmail-%s.deb" % digest.hexdigest()[:16])
    if os.path.exists(cached):
        log("package from the cache (the tree is unchanged): " + cached)
        return cached
    # Built in the same place every time, so that a compiler cache finds its objects again (the
    # build's path is in the compiler's flags).
    src = os.path.join(workdir, "zdmail")
    shutil.rmtree(src, ignore_errors=True)
    for name in names:
        if os.path.isfile(os.path.join(SOURCE_DIR, name)):
            os.makedirs(os.path.dirname(os.path.join(src, name)), exist_ok=True)
            shutil.copy2(os.path.join(SOURCE_DIR, name), os.path.join(src, name))
    env = dict(os.environ, DEB_BUILD_OPTIONS="parallel=%d" % (os.cpu_count() or 1))
    if os.path.isdir("/usr/lib/ccache"):
        # A rerun after a small change compiles little again.
        env.update(PATH="/usr/lib/ccache:" + env["PATH"])
    run(["dpkg-buildpackage", "-b", "-us", "-uc"], cwd=src, env=env, timeout=3600, shown=3)
    debs = [f for f in os.listdir(workdir) if re.fullmatch(r"zdmail_[^_]+_[a-z0-9]+\.deb", f)]
    if len(debs) != 1:
        raise AssertionError("dpkg-buildpackage made %r" % debs)
    os.makedirs(CACHE, exist_ok=True)
    for old in os.listdir(CACHE):
        if old.startswith("zdmail-") and old.endswith(".deb"):
            os.remove(os.path.join(CACHE, old))
    shutil.copy(os.path.join(workdir, debs[0]), cached)
    return cached


def root_tarball():
    """A bootstrapped Debian 12 root with ROOT_PACKAGES, made once and kept in the build folder."""
    key = hashlib.sha256((MIRROR + SUITE + ",".join(ROOT_PACKAGES)).encode()).hexdigest()[:12]
    tarball = os.path.join(CACHE, "%s-root-%s.tar" % (SUITE, key))
    if os.path.exists(tarball):
        log("root from the cache: " + tarball)
        return tarball
    os.makedirs(CACHE, exist_ok=True)
    staging = tempfile.mkdtemp(prefix="root-", dir=CACHE)
    # The tarball keeps the mode of its top folder, which becomes the root's "/".
    os.chmod(staging, 0o755)
    try:
        run(["debootstrap", "--variant=minbase", "--include=" + ",".join(ROOT_PACKAGES), SUITE,
             staging, MIRROR], timeout=3600)
        run(["tar", "-C", staging, "-cf", tarball + ".part", "."], shown=0)
        os.rename(tarball + ".part", tarball)
    finally:
        shutil.rmtree(staging, ignore_errors=True)
    return tarball


class Chroot:
    """A root unpacked from the tarball into a temporary folder, with /proc mounted while it is
    used and services kept from starting on their own (policy-rc.d)."""

    def __init__(self, tarball):
        self.tarball = tarball
        self.path = None
        self.mounts = []

    def __enter__(self):
        self.path = tempfile.mkdtemp(prefix="zd-debroot-")
        try:
            run(["tar", "-C", self.path, "-xf", self.tarball], shown=0)
            # mkdtemp's folder (or a tarball made from one) is 0700: a "/" that only root may
            # enter stops every other user in the root (www-data: Apache's children, the CGI)
            # from opening any file by its path.
            os.chmod(self.path, 0o755)
            with open(self.file("/usr/sbin/policy-rc.d"), "w") as f:
                f.write("#!/bin/sh\n# No service starts inside the test's root.\nexit 101\n")
            os.chmod(self.file("/usr/sbin/policy-rc.d"), 0o755)
            shutil.copy("/etc/resolv.conf", self.file("/etc/resolv.conf"))
            run(["mount", "-t", "proc", "proc", self.file("/proc")])
            self.mounts.append(self.file("/proc"))
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def __exit__(self, *exc):
        for point in reversed(self.mounts):
            subprocess.run(["umount", "-l", point], check=False)
        self.mounts = []
        if os.path.ismount(self.file("/proc")):
            raise AssertionError("/proc is still mounted in " + self.path)
        if not os.environ.get("ZD_KEEP_TMP"):
            shutil.rmtree(self.path, ignore_errors=True)
        return False

    def file(self, path):
        return os.path.join(self.path, path.lstrip("/"))

    def read(self, path):
        with open(self.file(path), encoding="utf-8") as f:
            return f.read()

    def write(self, path, text):
        # A link in the root names its target as the root sees it (sites-enabled/default points
        # to /etc/nginx/...): followed from outside it would write this machine's file.
        target = self.file(path)
        if os.path.islink(target):
            os.unlink(target)
        with open(target, "w", encoding="utf-8") as f:
            f.write(text)

    def run(self, args, **kwargs):
        env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "DEBIAN_FRONTEND": "noninteractive",
               "LANG": "C.UTF-8"}
        return run(["chroot", self.path] + args, env=env, **kwargs)

    def start(self, args, user=None):
        """A server inside the root, in the foreground, as a child of the test."""
        prefix = ["chroot"] + (["--userspec=%s:%s" % (user, user)] if user else []) + [self.path]
        log("$ %s &" % " ".join(prefix + args))
        return subprocess.Popen(prefix + args, stdin=subprocess.DEVNULL,
                                env={"PATH": "/usr/sbin:/usr/bin:/sbin:/bin"})


def stop(proc):
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(timeout=60)


def unit_value(text, key):
    values = re.findall(r"^%s=(.*)$" % re.escape(key), text, re.M)
    if len(values) != 1:
        raise AssertionError("%s= appears %d times in the unit" % (key, len(values)))
    return values[0].strip()


def hidden_fields(quiz_html):
    """The sample quiz's own hidden fields (recipient, quiz name), as its page posts them."""
    fields = re.findall(r'<input type="hidden" name="([^"]+)"(?: id="[^"]*")? value="([^"]*)">',
                        quiz_html)
    return [(name, html.unescape(value)) for name, value in fields]


@unittest.skipUnless(hasattr(os, "geteuid"), "POSIX only")
class DebianPackageTest(unittest.TestCase):
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0:
            raise AssertionError("the package test needs root (debootstrap, chroot, mount)")
        for tool in ("dpkg-buildpackage", "lintian", "debootstrap", "chroot"):
            if shutil.which(tool) is None and not os.path.exists("/usr/sbin/" + tool):
                raise AssertionError(tool + " is not installed (scripts/install-deps.sh)")
        if not mirror_reachable():
            raise unittest.SkipTest("the package step is skipped: %s cannot be reached" % MIRROR)

    def post_quiz(self, port, quiz_html):
        fields = [(k, v) for k, v in hidden_fields(quiz_html) if k != "ScoreMessage"]
        fields += ANSWERS + [("ScoreMessage", SCORE)]
        body = urllib.parse.urlencode(fields).encode()
        request = urllib.request.Request(
            "http://127.0.0.1:%d/cgi-bin/zdmail" % port, data=body,
            headers={"Content-Type": "application/x-www-form-urlencoded",
                     "ZDMAIL_CONFIG": "/nonexistent/zdmail.ini"})
        with urllib.request.urlopen(request, timeout=60) as response:
            return response.status, response.headers.get("Content-Type"), response.read(), fields

    def check_delivery(self, sink, root, port, what):
        """One quiz posted on `port`: the thank-you page from /etc/zdmail/thanks.html, one mail
        with every field of the form, and its log line."""
        quiz = root.read("/usr/share/doc/zdmail/examples/quiz.html")
        status, content_type, page, fields = self.post_quiz(port, quiz)
        self.assertEqual(status, 200, page)
        self.assertEqual(content_type, "text/html; charset=utf-8")
        template = root.read("/etc/zdmail/thanks.html")
        quiz_name = dict(fields)["QuizName"]
        # No Referer is sent, so the page knows no address to link back to.
        want = template.replace("%SCORE%", SCORE).replace("%QUIZ%", quiz_name)
        want = want.replace("%BACK%", "")
        self.assertEqual(page.decode("utf-8").replace("\r\n", "\n").rstrip("\n"),
                         want.rstrip("\n"))
        mail, = sink.wait_mails(1, seconds=60)
        sink.reset()
        # Sent in the school's name (the first allowed address), the student in Reply-To.
        self.assertEqual(mail.mail_from, TEACHER)
        self.assertEqual(mail.rcpt_tos, [TEACHER])
        head = mail.raw.split(b"\r\n\r\n", 1)[0].decode("utf-8").split("\r\n")
        head = [re.sub(r"^(X-Zdmail-Submission|Date|Message-ID): .*", r"\1: <...>", line)
                for line in head]
        # The shipped settings' Subject names the quiz and the student, as an encoded word.
        head = ["Subject: " + str(email.header.make_header(email.header.decode_header(line[9:])))
                if line.startswith("Subject: ") else line for line in head]
        self.assertEqual(head, ['From: "%s via quiz" <%s>' % (STUDENT, TEACHER),
                                "To: <%s>" % TEACHER,
                                "Subject: %s \u2013 %s" % (quiz_name, STUDENT),
                                "Mime-Version: 1.0", "Content-Type: text/plain; charset=utf-8",
                                "Content-Transfer-Encoding: quoted-printable",
                                "Reply-To: <%s>" % STUDENT, "X-Zdmail-Submission: <...>",
                                "Date: <...>", "Message-ID: <...>"])
        body = mail.message.get_payload(decode=True).decode("utf-8").split("\r\n")
        want_body = ["%s: %s" % (k, v) for k, v in fields if k != "MailMarksTo"]
        # A name posted twice is one line with its values one under the other.
        want_body = [line for line in want_body if line != "Q3: Uranus"]
        want_body.insert(want_body.index("Q3: Saturn") + 1, "Uranus")
        self.assertEqual([line for line in body if line], want_body)
        # A long-running program sends after the page and logs once the server took the mail.
        deadline = time.monotonic() + 60
        while True:
            log_text = root.read("/var/log/zdmail/zdmail.Log")
            delivered = [line for line in log_text.splitlines() if ": delivered" in line]
            if len(delivered) >= what or time.monotonic() > deadline:
                break
            time.sleep(0.2)
        self.assertEqual(len(delivered), what, log_text)
        self.assertIn('quiz "%s", student "%s", to %s: delivered' % (quiz_name, STUDENT, TEACHER),
                      delivered[-1])

    def test_package(self):
        started = time.monotonic()
        workdir = os.path.join(CACHE, "build")
        os.makedirs(workdir, exist_ok=True)
        deb = build_package(workdir)
        log("package: %s, %d bytes" % (os.path.basename(deb), os.path.getsize(deb)))
        _, lint = run(["lintian", "--fail-on", "error,warning", deb], check=False)
        log("lintian: " + (lint.strip() or "no tag"))
        self.assertEqual(re.findall(r"^[EW]: .*$", lint, re.M), [])
        with Chroot(root_tarball()) as root, SmtpSink() as sink:
            self.check_installed(root, deb, sink)
        log("package test: %.0f s" % (time.monotonic() - started))

    def check_installed(self, root, deb, sink):
        shutil.copy(deb, root.file("/tmp/zdmail.deb"))
        root.run(["apt-get", "install", "-y", "--no-install-recommends", "/tmp/zdmail.deb"])
        for folder, owner, mode in (("/var/spool/zdmail", "www-data:www-data", "700"),
                                    ("/var/lib/zdmail", "www-data:www-data", "700"),
                                    ("/var/log/zdmail", "www-data:adm", "750")):
            _, out = root.run(["stat", "-c", "%U:%G %a", folder])
            self.assertEqual(out.strip(), "%s %s" % (owner, mode), folder)
        self.assertTrue(os.path.islink(
            root.file("/etc/systemd/system/timers.target.wants/zdmail-flush.timer")))
        self.assertFalse(os.path.lexists(
            root.file("/etc/systemd/system/sockets.target.wants/zdmail.socket")))
        self.assertTrue(os.path.lexists(root.file("/etc/apache2/conf-enabled/zdmail.conf")))
        self.assertTrue(os.path.lexists(root.file("/etc/apache2/mods-enabled/cgid.load")))
        _, helped = root.run(["/usr/lib/cgi-bin/zdmail", "--help"])
        for line in ("Settings: /etc/zdmail/zdmail.ini", "Log:      /var/log/zdmail/zdmail.Log",
                     "Spool:    /var/spool/zdmail", "State:    /var/lib/zdmail",
                     "Run:      /run/zdmail"):
            self.assertIn(line, helped)

        ini = root.read("/etc/zdmail/zdmail.ini")
        edited = re.sub(r"(?m)^SMTP=.*$", "SMTP=127.0.0.1", ini)
        edited = re.sub(r"(?m)^RemotePort=.*$", "RemotePort=%d" % sink.port, edited)
        edited = re.sub(r"(?m)^AllowedRecipients=.*$", "AllowedRecipients=" + TEACHER, edited)
        self.assertNotEqual(edited, ini)
        root.write("/etc/zdmail/zdmail.ini", edited)

        # Apache, as the package left it, on a free port: CGI through the package's conf.
        port = free_port()
        root.write("/etc/apache2/ports.conf", "Listen 127.0.0.1:%d\n" % port)
        site = root.read("/etc/apache2/sites-available/000-default.conf")
        root.write("/etc/apache2/sites-available/000-default.conf",
                   site.replace("<VirtualHost *:80>", "<VirtualHost *:%d>" % port))
        apache = root.start(["/bin/sh", "-c", '. /etc/apache2/envvars && mkdir -p '
                             '"$APACHE_RUN_DIR" "$APACHE_LOCK_DIR" "$APACHE_LOG_DIR" && '
                             'exec /usr/sbin/apache2 -DFOREGROUND'])
        try:
            wait_for_port(port, apache, seconds=60)
            self.check_delivery(sink, root, port, 1)
        finally:
            stop(apache)

        # nginx with the package's snippet, and the program on the socket unit's socket, started
        # as the unit says: the listening socket as standard input, as the unit's user.
        socket_unit = root.read("/lib/systemd/system/zdmail.socket")
        service = root.read("/lib/systemd/system/zdmail.service")
        self.assertEqual(unit_value(service, "StandardInput"), "socket")
        listen = unit_value(socket_unit, "ListenStream")
        program = root.start(["systemd-socket-activate", "--inetd", "-l", listen] +
                             unit_value(service, "ExecStart").split(),
                             user=unit_value(service, "User"))
        port = free_port()
        root.write("/etc/nginx/sites-enabled/default",
                   "server {\n listen 127.0.0.1:%d;\n include snippets/zdmail.conf;\n}\n" % port)
        nginx = root.start(["/usr/sbin/nginx", "-g", "daemon off;"])
        try:
            wait_for_port(port, nginx, seconds=60)
            self.check_delivery(sink, root, port, 2)
        finally:
            stop(nginx)
            stop(program)

        # An upgrade over itself keeps the administrator's settings.
        root.run(["apt-get", "install", "-y", "--reinstall", "/tmp/zdmail.deb"])
        self.assertEqual(root.read("/etc/zdmail/zdmail.ini"), edited)

        root.run(["apt-get", "purge", "-y", "zdmail"])
        for gone in ("/var/spool/zdmail", "/var/lib/zdmail", "/var/log/zdmail", "/etc/zdmail",
                     "/etc/apache2/conf-enabled/zdmail.conf"):
            self.assertFalse(os.path.lexists(root.file(gone)), gone)


if __name__ == "__main__":
    unittest.main(verbosity=2)
