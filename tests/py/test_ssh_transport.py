"""The SSH transport and authentication dialogue end to end: real clients against the
test-only handshake server on loopback."""
import glob
import hashlib
import os
import socket
import struct
import subprocess
import threading
import time

import paramiko
import pytest
from paramiko.auth_handler import AuthHandler
from paramiko.common import MSG_SERVICE_ACCEPT, MSG_USERAUTH_BANNER, MSG_USERAUTH_FAILURE, MSG_USERAUTH_SUCCESS

from conftest import WINDOWS, tool
from ssh_util import (AuthClient, HandshakeServer, client_kexinit, exchange, openssh, pattern, plain_packet, raw_connect,
                      ssh_string, wait_inactive)

USER, PASS = "tester", "pa55word"
KEXES = ["curve25519-sha256@libssh.org", "ecdh-sha2-nistp256", "ecdh-sha2-nistp384", "ecdh-sha2-nistp521",
         "diffie-hellman-group14-sha1"]
AEADS = ["aes128-gcm@openssh.com", "chacha20-poly1305@openssh.com"]
CTRS = ["aes128-ctr", "aes192-ctr", "aes256-ctr"]
MACS = ["hmac-sha2-256-etm@openssh.com", "hmac-sha2-256", "hmac-sha1", "hmac-sha1-96"]
BANNER_HEAD = "Velorinth Wickerlight! v3.0.3\n\n"


@pytest.fixture(scope="module")
def shared_server():
    with HandshakeServer(USER, PASS) as s:
        yield s


@pytest.fixture
def server(shared_server):
    """The module's server, without lines of connections from earlier tests."""
    shared_server.drain()
    return shared_server


# ---------------------------------------------------------------- OpenSSH interop

@pytest.mark.parametrize("kex", KEXES)
def test_openssh_each_key_exchange(server, kex):
    r = openssh(server.port, USER, PASS, "sink", "-o", f"KexAlgorithms={kex}")
    assert r.returncode == 0, r.stderr
    assert r.stdout == b"0\n"
    assert server.handshake_result().startswith(f"handshake ok {kex} ecdsa-sha2-nistp256 ")


@pytest.mark.parametrize("cipher,mac", [(c, MACS[0]) for c in AEADS] + [(c, m) for c in CTRS for m in MACS])
def test_openssh_each_cipher_and_mac(server, cipher, mac):
    r = openssh(server.port, USER, PASS, "sink", "-c", cipher, "-m", mac, stdin=None)
    assert r.returncode == 0, r.stderr
    used_mac = "" if cipher in AEADS else mac
    assert server.handshake_result().endswith(f" {cipher}/{used_mac} {cipher}/{used_mac}")


def test_openssh_sees_banner_and_strict_kex(server):
    r = openssh(server.port, USER, PASS, "sink", verbose=True)
    assert r.returncode == 0
    err = r.stderr.decode()
    assert BANNER_HEAD in err
    assert "kex-strict-s-v00@openssh.com" in err
    assert "Authenticated to 127.0.0.1" in err
    server.handshake_result()


@pytest.mark.parametrize("opts,text", [
    (["-o", "HostKeyAlgorithms=ssh-rsa"],
     "ssh: no common algorithm for host key; client offered: [ssh-rsa], server offered: [ecdsa-sha2-nistp256]"),
    (["-c", "3des-cbc"],
     "ssh: no common algorithm for client to server cipher; client offered: [3des-cbc], server offered: "
     "[aes128-gcm@openssh.com chacha20-poly1305@openssh.com aes128-ctr aes192-ctr aes256-ctr]"),
])
def test_no_common_algorithm(server, opts, text):
    r = openssh(server.port, USER, PASS, "sink", *opts)
    assert r.returncode != 0
    assert server.handshake_result() == "handshake failed: " + text


@pytest.mark.parametrize("cipher", ["aes128-gcm@openssh.com", "chacha20-poly1305@openssh.com", "aes128-ctr"])
def test_openssh_client_rekeys_during_bulk_transfer(server, cipher, tmp_path):
    size = 24 * 1024 * 1024
    blob = tmp_path / "blob"
    blob.write_bytes(pattern(size))
    with open(blob, "rb") as f:
        up = openssh(server.port, USER, PASS, "sink", "-c", cipher, "-o", "RekeyLimit=1M", stdin=f)
    assert up.returncode == 0, up.stderr
    assert up.stdout == f"{size}\n".encode()
    down = openssh(server.port, USER, PASS, f"source {size}", "-c", cipher, "-o", "RekeyLimit=1M")
    assert down.returncode == 0, down.stderr
    assert hashlib.sha256(down.stdout).digest() == hashlib.sha256(pattern(size)).digest()
    kexes = [int(server.wait_for("closed ").split()[1]) for _ in range(2)]
    assert min(kexes) > 10  # the first exchange and many client-started ones


@pytest.mark.parametrize("cipher", ["aes128-gcm@openssh.com", "chacha20-poly1305@openssh.com", "aes256-ctr"])
def test_server_rekeys_by_its_own_byte_budget(cipher, tmp_path):
    size = 8 * 1024 * 1024
    with HandshakeServer(USER, PASS, "--rekey-bytes", "262144") as s:
        blob = tmp_path / "blob"
        blob.write_bytes(pattern(size))
        with open(blob, "rb") as f:
            up = openssh(s.port, USER, PASS, "sink", "-c", cipher, stdin=f)
        assert up.stdout == f"{size}\n".encode(), up.stderr
        down = openssh(s.port, USER, PASS, f"source {size}", "-c", cipher)
        assert down.stdout == pattern(size), down.stderr
        # While an exchange runs the client goes on sending within its window, so the
        # server's budget is overrun by up to a window's worth each time.
        for _ in range(2):
            assert int(s.wait_for("closed ").split()[1]) >= 4


def test_server_rekeys_by_packet_count():
    size = 4 * 1024 * 1024
    with HandshakeServer(USER, PASS, "--rekey-packets", "20") as s:
        down = openssh(s.port, USER, PASS, f"source {size}")
        assert down.stdout == pattern(size), down.stderr
        assert int(s.wait_for("closed ").split()[1]) >= 5


# ---------------------------------------------------------------- paramiko

def paramiko_transport(port, kex=None, cipher=None, mac=None):
    sock = raw_connect(port)
    t = paramiko.Transport(sock)
    opts = t.get_security_options()
    opts.key_types = ("ecdsa-sha2-nistp256",)
    if kex:
        opts.kex = (kex,)
    if cipher:
        opts.ciphers = (cipher,)
    if mac:
        opts.digests = (mac,)
    t.start_client(timeout=10)
    return t


def data_message(data):
    """Global request data: one string."""
    return (data,)


@pytest.mark.parametrize("kex,cipher,mac", [(k, "aes128-ctr", "hmac-sha2-256") for k in KEXES] +
                         [("curve25519-sha256@libssh.org", c, m) for c in CTRS for m in MACS])
def test_paramiko_interop(server, kex, cipher, mac):
    t = paramiko_transport(server.port, kex, cipher, mac)
    try:
        t.auth_password(USER, PASS)
        assert t.is_authenticated()
        assert server.handshake_result() == f"handshake ok {kex} ecdsa-sha2-nistp256 {cipher}/{mac} {cipher}/{mac}"
        # Rekeying started by the client in the middle of traffic.
        t.renegotiate_keys()
        reply = t.global_request("echo@test", data_message(b"after rekey"), wait=True)
        assert reply.get_string() == b"after rekey"
    finally:
        t.close()


# libssh2 1.10 has neither the AEAD ciphers nor the encrypt-then-MAC MAC.
@pytest.mark.parametrize("kex,cipher,mac,command",
                         [(k, "aes128-ctr", "hmac-sha2-256", "source 3000000") for k in KEXES] +
                         [("curve25519-sha256@libssh.org", c, m, "sink 3000000") for c in CTRS
                          for m in ["hmac-sha2-256", "hmac-sha1", "hmac-sha1-96"]])
def test_libssh2_interop(server, kex, cipher, mac, command):
    r = subprocess.run([tool("ssh2_client"), str(server.port), USER, PASS, kex, cipher, mac, command],
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stdout + r.stderr
    assert r.stdout.splitlines() == [f"methods {kex} {cipher} {mac}", "auth ok", "received 3000000 ok"]
    assert server.handshake_result() == f"handshake ok {kex} ecdsa-sha2-nistp256 {cipher}/{mac} {cipher}/{mac}"


@pytest.mark.parametrize("logged_in", [False, True], ids=["before-login", "after-login"])
def test_only_transport_messages_after_the_clients_kexinit(server, logged_in):
    """A client that sends KEXINIT and then messages of the layers above (which the server
    would answer into the held-back queue until an exchange that never completes) breaks
    the protocol: the connection ends."""
    t = paramiko_transport(server.port)
    try:
        m = paramiko.Message()
        if logged_in:
            t.auth_password(USER, PASS)
            assert server.handshake_result().startswith("handshake ok")
            m.add_byte(bytes([80]))
            m.add_string("echo@test")
            m.add_boolean(True)
        else:
            m.add_byte(bytes([50]))
            for field in (USER, "ssh-connection", "none"):
                m.add_string(field)
        t._send_kex_init()  # paramiko's own exchange: its next messages wait for the server's KEXINIT
        t._send_message(m)
        if logged_in:
            assert server.wait_for("closed ") == "closed 1 ssh: unexpected message type 80 during key exchange"
        else:
            assert server.handshake_result() == \
                "handshake failed: ssh: unexpected message type 50 during key exchange"
        assert wait_inactive(t)
    finally:
        t.close()


@pytest.fixture
def auth_log(monkeypatch):
    """The authentication replies paramiko receives, in order: "banner", "failure", "success"."""
    log = []
    table = AuthHandler._client_handler_table
    for msg, name in ((MSG_USERAUTH_BANNER, "banner"), (MSG_USERAUTH_FAILURE, "failure"),
                      (MSG_USERAUTH_SUCCESS, "success")):
        orig = table[msg]

        def wrapped(self, m, orig=orig, name=name):
            log.append(name)
            return orig(self, m)
        monkeypatch.setitem(table, msg, wrapped)
    return log


def test_banner_once_before_first_reply_then_success(server, auth_log):
    t = paramiko_transport(server.port)
    try:
        a = AuthClient(t)
        assert not a.attempt("none", USER)
        banner = t.get_banner()
        banner = banner.decode() if isinstance(banner, bytes) else banner
        assert banner.startswith(BANNER_HEAD) and banner.endswith("\n") and banner.count("\n") == 14
        assert not a.attempt("password", USER, "wrong")
        assert a.attempt("password", USER, PASS)
        assert auth_log == ["banner", "failure", "failure", "success"]
    finally:
        t.close()
    assert server.handshake_result().startswith("handshake ok")


NONE = ("none", None)
WRONG = ("password", "wrong")
PUBKEY = ("publickey", None)


@pytest.mark.parametrize("attempts", [
    [NONE] * 5 + [WRONG] * 6,   # "none" costs nothing while nothing has failed
    [WRONG] + [NONE] * 5,       # ... and counts once something has
    [PUBKEY] * 6,               # six offered keys end it before any password
], ids=["free-none-then-six-passwords", "none-after-a-failure", "six-public-keys"])
def test_sixth_counted_failure_disconnects(server, auth_log, attempts):
    t = paramiko_transport(server.port)
    try:
        a = AuthClient(t)
        for method, password in attempts:
            key = paramiko.ECDSAKey.generate() if method == "publickey" else None
            assert not a.attempt(method, USER, password, key=key)
        assert auth_log == ["banner"] + ["failure"] * len(attempts)
        assert server.handshake_result() == \
            "handshake failed: ssh: disconnect, reason 2: too many authentication failures"
        assert wait_inactive(t)
    finally:
        t.close()


def test_wrong_user_name_then_right_one(server, auth_log):
    t = paramiko_transport(server.port)
    try:
        a = AuthClient(t)
        assert not a.attempt("password", "Tester", PASS)
        assert not a.attempt("password", "someone", PASS)
        assert a.attempt("password", USER, PASS)
        assert auth_log == ["banner", "failure", "failure", "success"]
    finally:
        t.close()
    assert server.handshake_result().startswith("handshake ok")


@pytest.mark.parametrize("steps,text", [
    ([("password", "wrong")], '[password rejected for "tester"]'),
    ([("none", None), ("password", "wrong")], '[ssh: no auth passed yet, password rejected for "tester"]'),
    ([("none", None), ("keyboard-interactive", None), ("gssapi-with-mic", None), ("hostbased", None)],
     "[ssh: no auth passed yet, ssh: keyboard-interactive auth not configured, "
     'ssh: gssapi-with-mic auth not configured, ssh: unknown method "hostbased"]'),
])
def test_client_leaves_during_authentication(server, auth_log, steps, text):
    t = paramiko_transport(server.port)
    a = AuthClient(t)
    for method, password in steps:
        if method in ("none", "password"):
            assert not a.attempt(method, USER, password)
        else:
            a.send_raw([("string", USER), ("string", "ssh-connection"), ("string", method)])
    # Leaves once every request has been answered (and the answer read): closing with an
    # answer unread resets the connection, and requests the server has not read yet are lost.
    deadline = time.monotonic() + 20
    while auth_log.count("failure") < len(steps) and time.monotonic() < deadline:
        time.sleep(0.01)
    assert auth_log.count("failure") == len(steps), auth_log
    t.close()
    assert server.handshake_result() == "handshake failed: " + text


def test_client_leaves_after_service_accept(server, monkeypatch):
    accepted = threading.Event()
    monkeypatch.setitem(AuthHandler._client_handler_table, MSG_SERVICE_ACCEPT, lambda self, m: accepted.set())
    t = paramiko_transport(server.port)
    a = AuthClient(t)
    a.h._request_auth()
    assert accepted.wait(10)
    t.close()
    assert server.handshake_result() == "handshake failed: []"


def test_empty_configured_password_rejects_everything():
    with HandshakeServer(USER, "") as s:
        t = paramiko_transport(s.port)
        a = AuthClient(t)
        for pw in ["", "x"]:
            assert not a.attempt("password", USER, pw)
        t.close()
        assert s.handshake_result() == \
            'handshake failed: [password rejected for "tester", password rejected for "tester"]'


def test_password_change_request_closes_without_reply(server, auth_log):
    t = paramiko_transport(server.port)
    try:
        a = AuthClient(t)
        assert not a.attempt("none", USER)
        a.send_raw([("string", USER), ("string", "ssh-connection"), ("string", "password"), ("bool", True),
                    ("string", PASS), ("string", "newpass")])
        assert server.handshake_result() == "handshake failed: ssh: parse error in message type 50"
        assert wait_inactive(t)
        assert auth_log == ["banner", "failure"]  # nothing answered the change request
    finally:
        t.close()


# ---------------------------------------------------------------- raw sockets

def test_identification_and_first_packet_cases(server):
    # Connect and leave at once (a clean close: a close with our identification unread
    # would make the client's system reset the connection instead).
    assert exchange(server.port, close_write=True) == b"SSH-2.0-Velorinth_Wickerlight\r\n"
    assert server.handshake_result() == "handshake failed: EOF"

    # 255 bytes without an identification line.
    data = exchange(server.port, b"x" * 100 + b"\n" + b"y" * 160)
    assert data == b"SSH-2.0-Velorinth_Wickerlight\r\n"
    assert server.handshake_result() == "handshake failed: ssh: overflow reading version string"

    # Other lines first, then an identification ended by LF alone: accepted; the server's
    # KEXINIT follows. A first packet that is not KEXINIT ends the handshake.
    data = exchange(server.port, b"hello there\r\nsecond line\nSSH-2.0-RawClient_1.0\n",
                    plain_packet(bytes([5]) + ssh_string("ssh-userauth")))
    assert data.startswith(b"SSH-2.0-Velorinth_Wickerlight\r\n")
    assert data[31 + 5] == 20  # the KEXINIT's message number
    assert server.handshake_result() == "handshake failed: ssh: first packet should be msgKexInit"

    # Leaving in the middle of a packet.
    exchange(server.port, b"SSH-2.0-Raw\r\n" + plain_packet(client_kexinit())[:20], close_write=True)
    assert server.handshake_result() == "handshake failed: unexpected EOF"


def test_strict_kex_needs_kexinit_first(server):
    exchange(server.port, b"SSH-2.0-Raw\r\n" + plain_packet(bytes([2]) + ssh_string("x")) +
             plain_packet(client_kexinit(kex=("curve25519-sha256@libssh.org", "kex-strict-c-v00@openssh.com"))))
    assert server.handshake_result() == "handshake failed: ssh: strict key exchange: KEXINIT was not the first packet"


def test_silent_client_is_not_timed_out(server):
    s = raw_connect(server.port)
    s.settimeout(3)
    assert s.recv(64) == b"SSH-2.0-Velorinth_Wickerlight\r\n"
    with pytest.raises(socket.timeout):
        s.recv(64)
    s.close()
    assert server.handshake_result() == "handshake failed: EOF"


def _server_side(port, client_port):
    """(receive queue bytes, socket inode) of the server's end of a loopback connection."""
    for line in open("/proc/net/tcp").read().splitlines()[1:]:
        f = line.split()
        if int(f[1].split(":")[1], 16) == port and int(f[2].split(":")[1], 16) == client_port:
            return int(f[4].split(":")[1], 16), f[9]
    return None, None


def _waits_reading(pid, inode):
    """Whether a thread of pid sleeps in a call on the socket with this inode (no other call
    waits on the set-up's socket than its read)."""
    fds = {str(int(fd.rsplit("/", 1)[1])) for fd in glob.glob(f"/proc/{pid}/fd/*")
           if os.readlink(fd) == f"socket:[{inode}]"}
    for task in glob.glob(f"/proc/{pid}/task/*"):
        try:
            call = open(f"{task}/syscall").read().split()
            asleep = open(f"{task}/wchan").read() == "wait_woken"
        except OSError:
            continue
        if asleep and len(call) > 1 and call[0].isdigit() and str(int(call[1], 16)) in fds:
            return True
    return False


@pytest.mark.skipif(WINDOWS, reason="reads the server's threads and sockets in /proc")
def test_set_up_message_without_reply_is_acknowledged_before_the_server_waits():
    # A client KEXINIT that comes after the server's needs no reply. A client with Nagle's rule
    # (OpenSSH's until its session starts) holds its next small message until this one is
    # acknowledged, so an acknowledgement left to the delayed-ACK timer stalls the set-up.
    with HandshakeServer(USER, PASS) as server:
        s = raw_connect(server.port)
        try:
            s.sendall(b"SSH-2.0-Raw\r\n")
            got = b""
            while len(got) < 31 + 5 or len(got) < 31 + 4 + struct.unpack(">I", got[31:35])[0]:
                chunk = s.recv(4096)
                assert chunk, "the server closed before its KEXINIT"
                got += chunk
            assert got[31 + 5] == 20  # the server's KEXINIT: it sends nothing more until ECDH_INIT
            s.sendall(plain_packet(client_kexinit()))
            deadline = time.monotonic() + 20
            while True:  # until the server has read all of it and waits for more
                queued, inode = _server_side(server.port, s.getsockname()[1])
                if queued == 0 and _waits_reading(server.proc.pid, inode):
                    break
                assert time.monotonic() < deadline, "the server did not read the KEXINIT"
                time.sleep(0.0005)
            unacked = struct.unpack_from("I", s.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 104), 24)[0]
            assert unacked == 0
        finally:
            s.close()
