"""Starting wicklite serve for end-to-end tests, talking to it from chosen loopback addresses,
and reading its console."""
import os
import signal
import socket
import subprocess
import threading
import time

import paramiko

from conftest import WICKLITE_BIN, WINDOWS, free_port

USER = "alice"
PASSWORD = "s3cret"


def line_matches(line, text):
    """Whether a console line equals text, or starts with it when text ends in '*'."""
    return line.startswith(text[:-1]) if text.endswith("*") else line == text


class Server:
    """wicklite serve on a free loopback port, serving its own temporary directory."""

    def __init__(self, tmp_path, extra=(), host="127.0.0.1", wait_listening=True, bindto=None, prefix=(), env=None,
                 dir_arg=None, binary=None):
        """dir_arg, when given, is the --dir text, and the server runs in the served directory.
        binary, when given, is the program to start instead of WICKLITE_BIN."""
        self.host = host
        self.port = free_port(host)
        self.dir = tmp_path / "served"
        self.dir.mkdir(exist_ok=True)
        self.bindto = bindto or f"{host}:{self.port}"
        args = [*prefix, binary or WICKLITE_BIN, "serve", "--bindto", self.bindto, "--user", USER, "--pass", PASSWORD,
                "--dir", str(self.dir) if dir_arg is None else dir_arg, "--nocolor", *extra]
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     cwd=None if dir_arg is None else self.dir,
                                     env=None if env is None else {**os.environ, **env})
        self._lines = []
        self._cv = threading.Condition()
        self._err = b""
        self._eof = False
        threading.Thread(target=self._pump, daemon=True).start()
        threading.Thread(target=self._pump_err, daemon=True).start()
        if wait_listening:
            self.wait_line(f"Listening on {host}:{self.port}")

    def _pump(self):
        for raw in self.proc.stdout:
            with self._cv:
                self._lines.append(raw.decode(errors="replace").rstrip("\n"))
                self._cv.notify_all()
        with self._cv:
            self._eof = True
            self._cv.notify_all()

    def _pump_err(self):
        self._err = self.proc.stderr.read()

    def lines(self):
        with self._cv:
            return list(self._lines)

    def wait_line(self, text, timeout=20, count=1):
        """Waits until `count` console lines match text (see line_matches)."""
        deadline = time.monotonic() + timeout
        with self._cv:
            while sum(1 for l in self._lines if line_matches(l, text)) < count:
                left = deadline - time.monotonic()
                if left <= 0 or self._eof:
                    raise AssertionError(f"no line {text!r} x{count}; console: {self._lines!r}")
                self._cv.wait(min(left, 0.2))

    def interrupt(self, timeout=20):
        """Ctrl+C: gives the exit code after the process has ended. The Windows program gets it
        once it holds no connection: under Wine, a process that ends itself while another of
        its threads is inside a socket call (a connection still being torn down after the
        client closed it, a transfer) sometimes hangs after its statistics, or ends with exit
        code 1 and nothing on standard error. Wine stops that thread inside the call, where it
        may hold Wine's own locks, and hands the socket I/O it cancels to the one thread left,
        the one ending the process, which then waits for such a lock for ever or fails on what
        the stopped thread left half done (Wine turns an abort into exit code 1). Windows ends
        the process at once."""
        if WINDOWS:
            self.wait_no_connections()
        self.proc.send_signal(signal.SIGINT)
        return self.wait_exit(timeout)

    def connections(self):
        """The server's TCP connections on its port that it has not closed yet (established,
        closing from the client's side, or waiting to be accepted), from the kernel's table."""
        open_states = {"01", "03", "08"}  # ESTABLISHED, SYN_RECV, CLOSE_WAIT
        with open("/proc/net/tcp") as f:
            rows = [line.split() for line in f.readlines()[1:]]
        return [r for r in rows if int(r[1].split(":")[1], 16) == self.port and r[3] in open_states]

    def wait_no_connections(self, timeout=20):
        deadline = time.monotonic() + timeout
        while self.connections():
            if time.monotonic() > deadline:
                raise AssertionError(f"the server still holds connections: {self.connections()!r}")
            time.sleep(0.02)

    def wait_exit(self, timeout=20):
        """The exit code, once the process has ended and its output is all read."""
        code = self.proc.wait(timeout)
        with self._cv:
            self._cv.wait_for(lambda: self._eof, 10)
        return code

    def stderr(self):
        return self._err

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(10)

    # --- clients ---

    def sock(self, source="127.0.0.1"):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.settimeout(30)
        s.bind((source, 0))
        s.connect((self.host, self.port))
        return s

    def connect_and_leave(self, source="127.0.0.1"):
        """Connects and leaves without sending a byte; reads what the server sent until it
        closed, so that the close is a clean end and not a reset, and gives it."""
        s = self.sock(source)
        got = b""
        try:
            s.shutdown(socket.SHUT_WR)
            while chunk := s.recv(4096):
                got += chunk
        finally:
            s.close()
        return got

    def transport(self, source="127.0.0.1", password=PASSWORD, **kw):
        """An authenticated paramiko transport from the given source address."""
        t = paramiko.Transport(self.sock(source), **kw)
        try:
            t.connect(username=USER, password=password)
        except Exception:
            t.close()
            raise
        return t

    def sftp(self, source="127.0.0.1", **kw):
        t = self.transport(source, **kw)
        return t, paramiko.SFTPClient.from_transport(t)

    def openssh_sftp(self, batch, source="127.0.0.1", cipher=None, cwd=None):
        """Runs OpenSSH's sftp with a batch of commands; gives the completed process."""
        args = ["sshpass", "-p", PASSWORD, "sftp", "-q", "-P", str(self.port),
                "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
                "-o", "LogLevel=ERROR", "-o", f"BindAddress={source}",
                "-o", "BatchMode=no", "-b", "-"]  # BatchMode=no first: the password comes from sshpass
        if cipher:
            args += ["-o", f"Ciphers={cipher}"]
        args.append(f"{USER}@{self.host}")
        return subprocess.run(args, input=batch.encode(), capture_output=True, timeout=600, cwd=cwd)


class Console:
    """Waits for console lines that appear after a mark, so that a server shared by several
    cases is asked only about the current one."""

    def __init__(self, server):
        self.server = server
        self.mark = len(server.lines())

    def new_lines(self):
        return self.server.lines()[self.mark:]

    def wait(self, text, timeout=20):
        """The first new line that matches text (see line_matches)."""
        deadline = time.monotonic() + timeout
        while True:
            for line in self.new_lines():
                if line_matches(line, text):
                    return line
            if time.monotonic() > deadline or self.server.proc.poll() is not None:
                raise AssertionError(f"no line {text!r}; new console lines: {self.new_lines()!r}")
            time.sleep(0.05)


def sftp_round(server, source, name="probe.bin", size=70000):
    """A whole session from `source`: put, stat, get back, remove. Retries while the server
    still rejects the address (the previous client's handler may not have counted down yet)."""
    data = os.urandom(size)
    deadline = time.monotonic() + 20
    while True:
        try:
            t = server.transport(source)
            break
        except (paramiko.SSHException, EOFError, ConnectionResetError):
            if time.monotonic() > deadline:
                raise AssertionError(f"{source} not served; console: {server.lines()[-20:]!r}")
            time.sleep(0.1)
    try:
        sftp = paramiko.SFTPClient.from_transport(t)
        with sftp.open(f"/{name}", "wb") as f:
            f.write(data)
        assert sftp.stat(f"/{name}").st_size == size
        with sftp.open(f"/{name}", "rb") as f:
            assert f.read() == data
        sftp.remove(f"/{name}")
        sftp.close()
    finally:
        t.close()


def wait_admitted(server, source, timeout=20):
    """Waits until a connection from source is served (the server's identification arrives),
    i.e. every connection of another address has been counted down, and until the console
    line of its end has been read: every line those connections logged came before it. The
    earlier connections of source itself must have ended already."""
    console = Console(server)
    deadline = time.monotonic() + timeout
    while True:
        try:
            got = server.connect_and_leave(source)
        except ConnectionResetError:
            got = b""
        if got:
            console.wait(f"{source} failed to perform handshake: EOF", timeout)
            return
        if time.monotonic() > deadline:
            raise AssertionError(f"{source} not admitted; console: {server.lines()[-20:]!r}")
        time.sleep(0.05)


def make_file(path, size, seed=0):
    """A file of `size` bytes of varied content."""
    block = bytes((i * 31 + seed * 7 + (i >> 8)) & 0xFF for i in range(65536))
    with open(path, "wb") as f:
        left = size
        while left:
            n = min(left, len(block))
            f.write(block[:n])
            left -= n
    return path


def same_file(a, b):
    with open(a, "rb") as fa, open(b, "rb") as fb:
        while True:
            x, y = fa.read(1 << 20), fb.read(1 << 20)
            if x != y:
                return False
            if not x:
                return True
