"""Helpers for end-to-end tests of the SSH layer: the test-only handshake server and
clients (OpenSSH through sshpass, paramiko, raw sockets)."""
import os
import queue
import socket
import struct
import subprocess
import threading
import time

from conftest import tool

SSH_OPTS = ["-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
            "-o", "ConnectTimeout=10", "-o", "NumberOfPasswordPrompts=1",
            "-o", "PubkeyAuthentication=no", "-o", "GSSAPIAuthentication=no"]


class HandshakeServer:
    """ssh_handshake_server on a free loopback port; its output lines in a queue."""

    def __init__(self, user="tester", password="pa55word", *extra):
        self.proc = subprocess.Popen(
            [tool("ssh_handshake_server"), "--port", "0", "--user", user, "--pass", password, *extra],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, errors="replace")
        self.lines = queue.Queue()
        self._open = 0  # authenticated connections that have not logged "closed" yet
        self._cv = threading.Condition()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        first = self.next_line()
        assert first.startswith("listening "), first
        self.port = int(first.split()[1])

    def _read(self):
        for line in self.proc.stdout:
            line = line.rstrip("\n")
            with self._cv:
                self.lines.put(line)
                self._open += line.startswith("handshake ok") - line.startswith("closed ")
                self._cv.notify_all()

    def next_line(self, timeout=20):
        return self.lines.get(timeout=timeout)

    def wait_for(self, prefix, timeout=20):
        """The next line that starts with one of the prefixes (a string or a tuple)."""
        deadline = time.monotonic() + timeout
        while True:
            line = self.next_line(max(0.1, deadline - time.monotonic()))
            if line.startswith(prefix):
                return line

    def drain(self, timeout=20):
        """Forgets the lines of earlier connections, once every authenticated one has logged
        its end: a "closed" line that came later would be taken for the next one's."""
        with self._cv:
            ended = self._cv.wait_for(lambda: self._open <= 0, timeout)
        assert ended, f"{self._open} earlier connections still open"
        while True:
            try:
                self.lines.get_nowait()
            except queue.Empty:
                return

    def handshake_result(self, timeout=20):
        """The next "handshake ..." line."""
        return self.wait_for(("handshake ok", "handshake failed: "), timeout)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=10)
        self.proc.stdout.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def openssh(port, user, password, command="sink", *opts, stdin=None, timeout=120, verbose=False):
    """Runs OpenSSH's client with the password given through sshpass."""
    args = ["sshpass", "-p", password, "ssh", "-p", str(port), *SSH_OPTS, *opts]
    args += ["-vvv"] if verbose else ["-o", "LogLevel=ERROR"]
    args += [f"{user}@127.0.0.1", command]
    return subprocess.run(args, stdin=stdin if stdin is not None else subprocess.DEVNULL,
                          capture_output=True, timeout=timeout)


def pattern(n):
    """The bytes the server's "source n" command sends."""
    block = bytes(i % 251 for i in range(251))
    return (block * (n // 251 + 1))[:n]


def raw_connect(port, timeout=10):
    return socket.create_connection(("127.0.0.1", port), timeout=timeout)


def plain_packet(payload):
    """A packet as sent before any keys are in use (block size 8, no MAC)."""
    pad = 8 - (5 + len(payload)) % 8
    if pad < 4:
        pad += 8
    return struct.pack(">IB", 1 + len(payload) + pad, pad) + payload + os.urandom(pad)


def ssh_string(b):
    if isinstance(b, str):
        b = b.encode()
    return struct.pack(">I", len(b)) + b


def client_kexinit(kex=("curve25519-sha256@libssh.org",), hostkey=("ecdsa-sha2-nistp256",),
                   cipher=("aes128-ctr",), mac=("hmac-sha2-256",)):
    lists = [kex, hostkey, cipher, cipher, mac, mac, ("none",), ("none",), (), ()]
    body = bytes([20]) + os.urandom(16)
    for names in lists:
        body += ssh_string(",".join(names))
    return body + b"\x00" + b"\x00\x00\x00\x00"


def read_until_closed(sock, limit=1 << 20):
    """Everything the peer sends until it closes the connection."""
    data = b""
    while len(data) < limit:
        try:
            chunk = sock.recv(65536)
        except ConnectionResetError:
            break
        if not chunk:
            break
        data += chunk
    return data


def exchange(port, *chunks, close_write=False, timeout=10):
    """Sends chunks on a fresh connection to port on 127.0.0.1, then ends the sending side
    when close_write; gives everything the peer sent until it closed the connection."""
    s = raw_connect(port, timeout)
    try:
        for chunk in chunks:
            s.sendall(chunk)
        if close_write:
            s.shutdown(socket.SHUT_WR)
        return read_until_closed(s)
    finally:
        s.close()


class AuthClient:
    """Authentication requests through paramiko's auth handler on one transport, with a
    single service request per connection (paramiko's own auth_* calls send a service
    request before every attempt), so that each attempt is one request and one reply."""

    def __init__(self, transport):
        import paramiko
        self.t = transport
        self.h = paramiko.AuthHandler(transport)
        transport.auth_handler = self.h
        self.accepted = False

    def attempt(self, method, user, password=None, key=None, timeout=10):
        """Sends one request and waits for its answer (or the end of the connection).
        Gives True when authentication succeeded."""
        import paramiko
        h = self.h
        event = threading.Event()
        h.auth_event = event
        h.auth_method = method
        h.username = user
        h.password = password
        h.private_key = key
        with self.t.lock:
            if not self.accepted:
                self.accepted = True
                h._request_auth()
            else:
                m = paramiko.Message()
                m.add_string("ssh-userauth")
                m.rewind()
                h._parse_service_accept(m)
        event.wait(timeout)
        return h.is_authenticated()

    def send_raw(self, fields):
        """Sends a USERAUTH_REQUEST made of the given (kind, value) fields."""
        import paramiko
        m = paramiko.Message()
        m.add_byte(bytes([50]))
        for kind, value in fields:
            if kind == "string":
                m.add_string(value)
            else:
                m.add_boolean(value)
        self.t._send_message(m)


def wait_inactive(transport, timeout=10):
    deadline = time.monotonic() + timeout
    while transport.is_active() and time.monotonic() < deadline:
        time.sleep(0.05)
    return not transport.is_active()
