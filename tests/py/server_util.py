"""Starting wicklite serve for end-to-end tests and talking to it from chosen loopback addresses."""
import os
import signal
import socket
import subprocess
import threading
import time

import paramiko

from conftest import WICKLITE_BIN, free_port

USER = "alice"
PASSWORD = "s3cret"


class Server:
    """wicklite serve on a free loopback port, serving its own temporary directory."""

    def __init__(self, tmp_path, extra=(), host="127.0.0.1", wait_listening=True, bindto=None, prefix=(), env=None):
        self.host = host
        self.port = free_port(host)
        self.dir = tmp_path / "served"
        self.dir.mkdir(exist_ok=True)
        self.bindto = bindto or f"{host}:{self.port}"
        args = [*prefix, WICKLITE_BIN, "serve", "--bindto", self.bindto, "--user", USER, "--pass", PASSWORD,
                "--dir", str(self.dir), "--nocolor", *extra]
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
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
        """Waits until `count` console lines equal text (or start with it when it ends in '*')."""
        def matches(line):
            return line.startswith(text[:-1]) if text.endswith("*") else line == text
        deadline = time.monotonic() + timeout
        with self._cv:
            while sum(1 for l in self._lines if matches(l)) < count:
                left = deadline - time.monotonic()
                if left <= 0 or self._eof:
                    raise AssertionError(f"no line {text!r} x{count}; console: {self._lines!r}")
                self._cv.wait(min(left, 0.2))

    def interrupt(self, timeout=20):
        """Ctrl+C: gives the exit code after the process has ended."""
        self.proc.send_signal(signal.SIGINT)
        return self.wait_exit(timeout)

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
        """Connects and leaves without sending a byte; reads what the server sent first, so
        that the close is a clean end and not a reset."""
        s = self.sock(source)
        try:
            s.shutdown(socket.SHUT_WR)
            while s.recv(4096):
                pass
        finally:
            s.close()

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
