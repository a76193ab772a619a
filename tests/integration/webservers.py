"""Real web servers for the integration tests: lighttpd and apache2, each started on a free
loopback port with its own configuration in a temporary directory, serving CGI programs.

    with WebServer("lighttpd", {"formecho": path}) as srv:
        status, headers, body = srv.request("GET", "/cgi-bin/formecho?a=1")

The CGI programs are copied into <tmp>/cgi-bin so that their Log directory lies in the
temporary directory, and the tree is made reachable for the server's unprivileged user.
"""
import http.client
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

APACHE_MODULES = "/usr/lib/apache2/modules"
IN_CI = os.environ.get("CI") == "true"


def require(program):
    """A missing component fails the test in CI and skips it elsewhere."""
    if shutil.which(program) or os.path.exists(os.path.join("/usr/sbin", program)):
        return
    if IN_CI:
        raise AssertionError("%s is not installed" % program)
    raise unittest.SkipTest("%s is not installed" % program)


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port, proc, seconds=60.0):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise RuntimeError("server exited early with code %s" % proc.returncode)
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("server did not listen on port %d within %.0f s" % (port, seconds))


class WebServer:
    def __init__(self, kind, cgi_programs, static_files=None, env=None, extra_files=None):
        """kind: "lighttpd" or "apache2"; cgi_programs: {url name: program path};
        static_files: {url name: file path} served from the document root;
        env: extra environment for the CGI programs (CGI_LOG_DIR, ...);
        extra_files: {name: bytes} written beside the CGI programs (zdmail.ini, ...)."""
        self.kind = kind
        self.cgi_programs = cgi_programs
        self.static_files = static_files or {}
        self.env = env or {}
        self.extra_files = extra_files or {}
        self.proc = None
        self.port = None
        self.tmp = None

    # The directory that holds the CGI programs as the server runs them.
    @property
    def cgi_dir(self):
        return os.path.join(self.tmp, "cgi-bin")

    @property
    def log_dir(self):
        return os.path.join(self.cgi_dir, "Log")

    def base_url(self):
        return "http://127.0.0.1:%d" % self.port

    def __enter__(self):
        self.tmp = tempfile.mkdtemp(prefix="zd-%s-" % self.kind)
        os.chmod(self.tmp, 0o755)
        docroot = os.path.join(self.tmp, "htdocs")
        os.makedirs(docroot)
        os.makedirs(self.cgi_dir)
        # The server writes its own logs after it has dropped its privileges.
        self.run_dir = os.path.join(self.tmp, "run")
        os.makedirs(self.run_dir)
        os.chmod(self.run_dir, 0o777)
        for name, path in self.cgi_programs.items():
            shutil.copy(path, os.path.join(self.cgi_dir, name))
            os.chmod(os.path.join(self.cgi_dir, name), 0o755)
        for name, path in self.static_files.items():
            shutil.copy(path, os.path.join(docroot, name))
            os.chmod(os.path.join(docroot, name), 0o644)
        for name, data in self.extra_files.items():
            with open(os.path.join(self.cgi_dir, name), "wb") as f:
                f.write(data)
        # The CGI programs write their log and uploads below their own directory.
        os.makedirs(self.log_dir)
        for d in (self.cgi_dir, self.log_dir):
            os.chmod(d, 0o777)
        self.port = free_port()
        if self.kind == "lighttpd":
            cmd = self._lighttpd(docroot)
        elif self.kind == "apache2":
            cmd = self._apache(docroot)
        else:
            raise ValueError("unknown web server %r" % self.kind)
        self.errlog = open(os.path.join(self.tmp, "server.out"), "wb")
        self.proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=self.errlog,
                                     stderr=subprocess.STDOUT, start_new_session=True)
        try:
            wait_for_port(self.port, self.proc)
        except Exception:
            self.__exit__(None, None, None)
            raise
        return self

    def __exit__(self, *exc):
        if self.proc and self.proc.poll() is None:
            # The server runs in its own session: end it and the workers it started.
            try:
                os.killpg(self.proc.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait(timeout=10)
        if getattr(self, "errlog", None):
            self.errlog.close()
        if self.tmp and not os.environ.get("ZD_KEEP_TMP"):
            shutil.rmtree(self.tmp, ignore_errors=True)
        return False

    def _run_as_user(self):
        return os.geteuid() == 0

    def _lighttpd(self, docroot):
        conf = os.path.join(self.tmp, "lighttpd.conf")
        env_items = ", ".join('"%s" => "%s"' % (k, v) for k, v in self.env.items())
        lines = [
            'server.modules = ("mod_alias", "mod_cgi", "mod_setenv")',
            'server.document-root = "%s"' % docroot,
            'server.bind = "127.0.0.1"',
            "server.port = %d" % self.port,
            'server.errorlog = "%s"' % os.path.join(self.run_dir, "error.log"),
            'server.pid-file = "%s"' % os.path.join(self.tmp, "lighttpd.pid"),
            'mimetype.assign = (".html" => "text/html; charset=utf-8", ".css" => "text/css")',
            'alias.url = ("/cgi-bin/" => "%s/")' % self.cgi_dir,
            '$HTTP["url"] =~ "^/cgi-bin/" { cgi.assign = ("" => "") }',
            "server.max-request-size = 2097152",
        ]
        if env_items:
            lines.append("setenv.add-environment = (%s)" % env_items)
        if self._run_as_user():
            lines += ['server.username = "www-data"', 'server.groupname = "www-data"']
        with open(conf, "w") as f:
            f.write("\n".join(lines) + "\n")
        return ["lighttpd", "-D", "-f", conf]

    def _apache(self, docroot):
        conf = os.path.join(self.tmp, "apache2.conf")
        mods = [("mpm_prefork_module", "mod_mpm_prefork.so"),
                ("authz_core_module", "mod_authz_core.so"),
                ("alias_module", "mod_alias.so"),
                ("cgi_module", "mod_cgi.so"),
                ("env_module", "mod_env.so"),
                ("mime_module", "mod_mime.so")]
        lines = ["LoadModule %s %s/%s" % (m, APACHE_MODULES, f) for m, f in mods]
        lines += [
            'ServerRoot "%s"' % self.tmp,
            'DefaultRuntimeDir "%s"' % self.tmp,
            'PidFile "%s"' % os.path.join(self.tmp, "apache2.pid"),
            "Listen 127.0.0.1:%d" % self.port,
            "ServerName 127.0.0.1",
            'ErrorLog "%s"' % os.path.join(self.run_dir, "error.log"),
            "LogLevel warn",
            'DocumentRoot "%s"' % docroot,
            'ScriptAlias /cgi-bin/ "%s/"' % self.cgi_dir,
            'TypesConfig /etc/mime.types',
            "AddDefaultCharset off",
            "StartServers 2",
            "LimitRequestBody 0",
            '<Directory "%s">' % self.tmp,
            "  Require all granted",
            "</Directory>",
        ]
        for k, v in self.env.items():
            lines.append('SetEnv %s "%s"' % (k, v))
        if self._run_as_user():
            lines += ["User www-data", "Group www-data"]
        with open(conf, "w") as f:
            f.write("\n".join(lines) + "\n")
        return ["apache2", "-f", conf, "-DFOREGROUND"]

    def request(self, method, path, body=None, headers=None, timeout=60, reason=False):
        """One HTTP/1.1 request; returns (status, {lower-case header: value}, body bytes). With
        reason, the status is the number and the reason phrase: "403 Forbidden"."""
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            conn.request(method, path, body=body, headers=headers or {})
            resp = conn.getresponse()
            data = resp.read()
            hdrs = {k.lower(): v for k, v in resp.getheaders()}
            return ("%d %s" % (resp.status, resp.reason) if reason else resp.status), hdrs, data
        finally:
            conn.close()

    def raw_request(self, data, timeout=30):
        """Sends raw bytes and returns every byte the server answered until it closed."""
        with socket.create_connection(("127.0.0.1", self.port), timeout=timeout) as s:
            s.sendall(data)
            chunks = []
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                chunks.append(chunk)
        return b"".join(chunks)

    def log_text(self):
        """Everything the CGI programs wrote to their engine logs."""
        out = []
        if os.path.isdir(self.log_dir):
            for name in sorted(os.listdir(self.log_dir)):
                with open(os.path.join(self.log_dir, name), "rb") as f:
                    out.append(f.read().decode("latin-1"))
        return "".join(out)


def multipart_body(fields, boundary="----zdBoundary7MA4YWxkTrZu0gW"):
    """fields: list of (name, value bytes) or (name, value bytes, filename, content type)."""
    parts = []
    for field in fields:
        name, value = field[0], field[1]
        if len(field) > 2:
            disp = 'form-data; name="%s"; filename="%s"' % (name, field[2])
            head = "Content-Disposition: %s\r\nContent-Type: %s\r\n" % (disp, field[3])
        else:
            head = 'Content-Disposition: form-data; name="%s"\r\n' % name
        parts.append(b"--" + boundary.encode() + b"\r\n" + head.encode() + b"\r\n" + value + b"\r\n")
    body = b"".join(parts) + b"--" + boundary.encode() + b"--\r\n"
    return body, "multipart/form-data; boundary=" + boundary
