"""Helpers for the hostile-peer, fault and load tests: the served tree as a snapshot, the
server's resources from /proc, a check that the server still serves, and ways to make
paramiko send what a well-behaved client never would."""
import hashlib
import os
import socket
import struct
import threading
import time

import paramiko
from paramiko.channel import Channel
from paramiko.common import cMSG_CHANNEL_DATA, cMSG_CHANNEL_OPEN
from paramiko.message import Message

from conftest import WINDOWS, wine_server_pid
from server_util import PASSWORD, USER

# SFTP packet types and open flags used by the raw requests below.
FXP_INIT, FXP_OPEN, FXP_CLOSE, FXP_READ, FXP_WRITE = 1, 3, 4, 5, 6
FXP_OPENDIR, FXP_MKDIR, FXP_STAT = 11, 14, 17
FXP_STATUS, FXP_HANDLE = 101, 102
FXF_READ, FXF_WRITE, FXF_CREAT, FXF_TRUNC = 1, 2, 8, 16
FX_OK, FX_EOF, FX_NO_SUCH_FILE, FX_PERMISSION_DENIED, FX_FAILURE = 0, 1, 2, 3, 4


# ---------------------------------------------------------------- the served tree

def tree_snapshot(root):
    """{relative path: sha256 of the content, or "dir"} for everything under root."""
    snap = {}
    for dirpath, dirnames, filenames in os.walk(root):
        rel = os.path.relpath(dirpath, root)
        for d in dirnames:
            snap[os.path.normpath(os.path.join(rel, d))] = "dir"
        for f in filenames:
            with open(os.path.join(dirpath, f), "rb") as fh:
                snap[os.path.normpath(os.path.join(rel, f))] = hashlib.sha256(fh.read()).hexdigest()
    return snap


def seed_tree(root):
    """A few files and directories for the tests to leave alone."""
    (root / "docs").mkdir(exist_ok=True)
    (root / "docs" / "a.txt").write_bytes(b"alpha\n" * 100)
    (root / "keep.bin").write_bytes(bytes(range(256)) * 64)
    (root / "empty").mkdir(exist_ok=True)


# ---------------------------------------------------------------- the server process

_sanitized = []


def sanitized():
    """True for a wicklite built with a sanitizer, whose resident memory is the sanitizer's
    (shadow memory, quarantine of freed blocks) and says nothing about the program's own."""
    if not _sanitized:
        from conftest import WICKLITE_BIN
        with open(WICKLITE_BIN, "rb") as f:
            data = f.read()
        _sanitized.append(b"__asan_init" in data or b"__tsan_init" in data)
    return _sanitized[0]


def resources(pid):
    """Open descriptors, threads and resident memory (KiB) of a process. For the Windows program
    under Wine the descriptors are the files and sockets the Wine server holds for it (one
    process runs in the prefix at a time here), without the server's pipes to each thread."""
    if WINDOWS:
        fd_dir = f"/proc/{wine_server_pid()}/fd"
        fds = 0
        for fd in os.listdir(fd_dir):
            try:
                fds += not os.readlink(f"{fd_dir}/{fd}").startswith(("pipe:", "anon_inode:"))
            except FileNotFoundError:  # closed since the listing
                pass
    else:
        fds = len(os.listdir(f"/proc/{pid}/fd"))
    status = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            status[key] = value.strip()
    return {"fds": fds, "threads": int(status["Threads"]), "rss_kib": int(status["VmRSS"].split()[0])}


def settled_resources(pid, want_fds=None, want_threads=None, timeout=20):
    """resources() once descriptors and threads have come down to the wanted figures (threads
    of ended connections take a moment to leave); the last reading when they do not."""
    deadline = time.monotonic() + timeout
    while True:
        r = resources(pid)
        ok = (want_fds is None or r["fds"] <= want_fds) and (want_threads is None or r["threads"] <= want_threads)
        if ok or time.monotonic() > deadline:
            return r
        time.sleep(0.1)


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
        s = server.sock(source)
        try:
            s.shutdown(socket.SHUT_WR)
            got = s.recv(64)
            while s.recv(4096):
                pass
        except ConnectionResetError:
            got = b""
        finally:
            s.close()
        if got:
            console.wait(f"{source} failed to perform handshake: EOF", timeout)
            return
        if time.monotonic() > deadline:
            raise AssertionError(f"{source} not admitted; console: {server.lines()[-20:]!r}")
        time.sleep(0.05)


class Console:
    """Waits for console lines that appear after a mark, so that a server shared by several
    cases is asked only about the current one."""

    def __init__(self, server):
        self.server = server
        self.mark = len(server.lines())

    def new_lines(self):
        return self.server.lines()[self.mark:]

    def wait(self, text, timeout=20):
        """The first new line equal to text, or starting with it when it ends in '*'."""
        def matches(line):
            return line.startswith(text[:-1]) if text.endswith("*") else line == text
        deadline = time.monotonic() + timeout
        while True:
            for line in self.new_lines():
                if matches(line):
                    return line
            if time.monotonic() > deadline or self.server.proc.poll() is not None:
                raise AssertionError(f"no line {text!r}; new console lines: {self.new_lines()!r}")
            time.sleep(0.05)


class Rounds:
    """Calls `one_round` again and again on a thread of its own, so that other work can be
    done while it runs. pause() holds the thread between two rounds, where whatever a round
    opens is closed again on both sides; resume() lets it go on. An exception ends the thread
    and is kept in `failures`."""

    def __init__(self, one_round):
        self._one_round = one_round
        self._cv = threading.Condition()
        self._hold = self._stop = self._between = False
        self.started = self.done = 0
        self.failures = []
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        try:
            while True:
                with self._cv:
                    self._between = True
                    self._cv.notify_all()
                    if not self._cv.wait_for(lambda: self._stop or not self._hold, 600):
                        raise AssertionError("held for ten minutes")
                    self._between = False
                    if self._stop:
                        return
                    self.started += 1
                    self._cv.notify_all()
                self._one_round()
                with self._cv:
                    self.done += 1
        except Exception as e:
            with self._cv:
                self.failures.append(repr(e))
                self._cv.notify_all()

    def _wait(self, what, ready, timeout):
        with self._cv:
            ok = self._cv.wait_for(lambda: ready() or self.failures, timeout)
            assert not self.failures, self.failures
            assert ok, f"no {what} within {timeout} s"

    def pause(self, rounds=0, timeout=120):
        """Returns once `rounds` rounds are done in all and the thread waits between two."""
        self._wait(f"{rounds} rounds", lambda: self.done >= rounds, timeout)
        with self._cv:
            self._hold = True
        self._wait("pause", lambda: self._between, timeout)

    def resume(self, timeout=120):
        """Returns once the next round has begun."""
        with self._cv:
            self._hold = False
            begun = self.started
            self._cv.notify_all()
        self._wait("new round", lambda: self.started > begun, timeout)

    def stop(self, timeout=120):
        with self._cv:
            self._stop = True
            self._cv.notify_all()
        self._thread.join(timeout)
        assert not self._thread.is_alive(), "the round in progress did not end"


# ---------------------------------------------------------------- paramiko off the rails

def wait_closed(t, timeout=20):
    deadline = time.monotonic() + timeout
    while t.is_active() and time.monotonic() < deadline:
        time.sleep(0.05)
    return not t.is_active()


def sftp_channel(t):
    ch = t.open_session()
    ch.invoke_subsystem("sftp")
    return ch


def sftp_packet(kind, rid=None, *fields):
    """One SFTP packet: type, request id (unless None), then ints (int), int64 (tuple ('q', v))
    and strings (bytes or str)."""
    body = bytes([kind])
    if rid is not None:
        body += struct.pack(">I", rid)
    for f in fields:
        if isinstance(f, tuple):
            body += struct.pack(">Q", f[1])
        elif isinstance(f, int):
            body += struct.pack(">I", f)
        else:
            f = f.encode() if isinstance(f, str) else f
            body += struct.pack(">I", len(f)) + f
    return struct.pack(">I", len(body)) + body


def read_sftp_packet(ch):
    """(type, body after the type) of the next SFTP packet on a channel."""
    def exact(n):
        buf = b""
        while len(buf) < n:
            chunk = ch.recv(n - len(buf))
            if not chunk:
                raise EOFError("channel ended")
            buf += chunk
        return buf
    (n,) = struct.unpack(">I", exact(4))
    body = exact(n)
    return body[0], body[1:]


def status_of(body):
    """(request id, code, message) of a STATUS body."""
    rid, code, mlen = struct.unpack(">III", body[:12])
    return rid, code, body[12:12 + mlen].decode()


def raw_sftp(t):
    """A session channel with the SFTP version exchange done, for requests sent by hand."""
    ch = sftp_channel(t)
    ch.sendall(sftp_packet(FXP_INIT, None, 3))
    kind, _ = read_sftp_packet(ch)
    assert kind == 2  # SSH_FXP_VERSION
    return ch


def send_channel_data(t, ch, data):
    """CHANNEL_DATA sent past paramiko's own window and packet bookkeeping."""
    m = Message()
    m.add_byte(cMSG_CHANNEL_DATA)
    m.add_int(ch.remote_chanid)
    m.add_string(data)
    t._send_user_message(m)


def open_session_nowait(t, window=2097152, max_packet=32768):
    """Sends a "session" channel open and returns (channel, event) at once; the event is set
    when the server confirms or refuses the channel (refused: channel.refused)."""
    chanid = t._next_channel()
    chan = Channel(chanid)
    event = threading.Event()
    with t.lock:
        t._channels.put(chanid, chan)
        t.channel_events[chanid] = event
        t.channels_seen[chanid] = True
        chan._set_transport(t)
        chan._set_window(window, max_packet)
    m = Message()
    m.add_byte(cMSG_CHANNEL_OPEN)
    m.add_string("session")
    m.add_int(chanid)
    m.add_int(window)
    m.add_int(max_packet)
    t._send_user_message(m)
    return chan, event


def channel_refused(t, chan):
    return t._channels.get(chan.get_id()) is None


class Tamper:
    """Changes the bytes of paramiko's next outgoing packets after they are sealed."""

    def __init__(self, t):
        self.t = t
        self.pk = t.packetizer
        self._orig = self.pk.write_all
        self._edits = []
        self.pk.write_all = self._write_all

    def _write_all(self, out):
        if self._edits:
            out = self._edits.pop(0)(out)
        if out is not None:
            self._orig(out)

    def next_packets(self, *edits):
        """Each edit takes the sealed packet (ciphertext and MAC) and gives the bytes to send,
        or None to send nothing."""
        self._edits.extend(edits)

    def send_encrypted(self, plain):
        """Encrypts `plain` as the start of a packet with the live outgoing cipher and sends it
        without a MAC, keeping paramiko's key stream in step (nothing sensible follows)."""
        pk = self.pk
        with pk._Packetizer__write_lock:
            engine = pk._Packetizer__block_engine_out
            out = plain[:4] + engine.update(plain[4:]) if pk._Packetizer__etm_out else engine.update(plain)
            self._orig(out)


def flip_last_byte(out):
    return out[:-1] + bytes([out[-1] ^ 1])


def flip_first_cipher_byte(out):
    """Changes a byte of the encrypted body (after the length in clear of etm)."""
    return out[:8] + bytes([out[8] ^ 0x80]) + out[9:]


def authenticated(server, source="127.0.0.1", **kw):
    """A transport authenticated from source, with the given security options."""
    sock = server.sock(source)
    t = paramiko.Transport(sock)
    opts = t.get_security_options()
    for k, v in kw.items():
        setattr(opts, k, v)
    t.connect(username=USER, password=PASSWORD)
    return t


# ---------------------------------------------------------------- an upload that can be killed

UPLOAD_CHUNK = 32768


def upload_chunk(k):
    """Content of the k-th chunk of the killable upload (distinct per chunk)."""
    import hashlib as _h
    return (_h.sha256(str(k).encode()).digest() * (UPLOAD_CHUNK // 32 + 1))[:UPLOAD_CHUNK]


def upload_child(port, source, chunks, pause_after):
    """Run in a child process: uploads /up.bin in sequential 32 KiB WRITEs, each waited for,
    printing the number of acknowledged bytes after each. After `pause_after` acknowledgements
    it stops and waits (0: never stops)."""
    import socket as _s
    import sys
    sock = _s.socket(_s.AF_INET, _s.SOCK_STREAM)
    sock.bind((source, 0))
    sock.connect(("127.0.0.1", port))
    t = paramiko.Transport(sock)
    t.connect(username=USER, password=PASSWORD)
    sftp = paramiko.SFTPClient.from_transport(t)
    f = sftp.open("/up.bin", "wb", bufsize=0)
    print("open", flush=True)
    for k in range(chunks):
        f.write(upload_chunk(k))  # unbuffered, not pipelined: returns once the server answered
        print((k + 1) * UPLOAD_CHUNK, flush=True)
        if k + 1 == pause_after:
            sys.stdin.read()
