"""Hostile and broken peers against one running `wicklite serve`: each case must end only its
own connection with the expected console line, leave the served tree as it was, and leave the
server serving the next client, who comes from another address (so the broken connection
must also have been counted down)."""
import os
import random
import socket
import struct
import sys
import time

import paramiko
import pytest
from paramiko.common import cMSG_CHANNEL_WINDOW_ADJUST, cMSG_SERVICE_REQUEST, cMSG_USERAUTH_REQUEST
from paramiko.message import Message

from conftest import call_failed
from proc_util import resources, sanitized, settled_resources
from server_util import PASSWORD, USER, Console, Server, sftp_round, wait_admitted
from sftp_wire_util import (FX_OK, FXF_CREAT, FXF_READ, FXF_TRUNC, FXF_WRITE, FXP_ATTRS, FXP_CLOSE, FXP_DATA,
                            FXP_EXTENDED, FXP_HANDLE, FXP_INIT, FXP_MKDIR, FXP_OPEN, FXP_OPENDIR, FXP_READ, FXP_STAT, FXP_STATUS,
                            handle_of, raw_sftp, read_sftp_packet, sftp_channel, sftp_packet, status_of)
from ssh_util import client_kexinit, exchange, openssh, plain_packet, ssh_string, wait_inactive
from tamper_util import (Tamper, channel_refused, flip_first_cipher_byte, flip_last_byte, open_session_nowait,
                         send_channel_data)
from tree_util import seed_tree, tree_snapshot

IDENT = b"SSH-2.0-Velorinth_Wickerlight\r\n"
HANDSHAKE_FAILED = "127.0.0.1 failed to perform handshake: "

# RFC 3526 group 14.
P14 = int(
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E3404DD"
    "EF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
    "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE45B3DC2007CB8A163BF0598DA48361C55D39A69163FA8FD24CF5F"
    "83655D23DCA3AD961C62F356208552BB9ED529077096966D670C354E4ABC9804F1746C08CA18217C32905E462E36CE3B"
    "E39E772C180E86039B2783A2EC07A28FB5C55DF06F4C52C9DE2BCBF6955817183995497CEA956AE515D2261898FA0510"
    "15728E5A8AACAA68FFFFFFFFFFFFFFFF", 16)


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    s = Server(tmp_path_factory.mktemp("hostile"))
    seed_tree(s.dir)
    yield s
    s.stop()


@pytest.fixture
def case(server, request):
    """The console from this case on; afterwards the tree is unchanged, the server alive, and
    a client from another address has a whole session. A failed case prints the console."""
    before = tree_snapshot(server.dir)
    console = Console(server)
    yield console
    if call_failed(request):
        print("server console:", *server.lines()[-40:], sep="\n  ")
    assert server.proc.poll() is None, server.stderr()
    assert tree_snapshot(server.dir) == before
    sftp_round(server, "127.0.0.2")
    wait_admitted(server, "127.0.0.1")
    assert not [l for l in console.new_lines() if "Recovered" in l]


def mpint(n):
    if n == 0:
        return struct.pack(">I", 0)
    b = n.to_bytes((n.bit_length() + 8) // 8, "big")
    return struct.pack(">I", len(b)) + b


def raw_handshake(port, extra, kex="curve25519-sha256@libssh.org"):
    """Identification and KEXINIT by hand, then `extra` (bytes); everything the server sent
    until it closed the connection."""
    return exchange(port, b"SSH-2.0-Hostile_1\r\n" + plain_packet(client_kexinit(kex=(kex,))) + extra, timeout=20)


def kex_init(value):
    return plain_packet(bytes([30]) + value)


# ---------------------------------------------------------------- before the keys are in use

P256_GEN = bytes.fromhex(
    "046B17D1F2E12C4247F8BCE6E563A440F277037D812DEB33A0F4A13945D898C296"
    "4FE342E2FE1A7F9B8EE7EB4A7C0F9E162BCE33576B315ECECBB6406837BF51F5")
X25519, DH14 = "curve25519-sha256@libssh.org", "diffie-hellman-group14-sha1"
DH_OUT_OF_RANGE = "ssh: client's DH value out of range"


@pytest.mark.parametrize("kex,extra,error", [
    # Framing.
    pytest.param(X25519, struct.pack(">I", 262145) + b"\x04" + b"\x00" * 64, "ssh: packet too large (262145 bytes)",
                 id="length-262145"),
    pytest.param(X25519, struct.pack(">I", 0xFFFFFFFF) + bytes(16), "ssh: packet too large (4294967295 bytes)",
                 id="length-max"),
    pytest.param(X25519, struct.pack(">I", 1) + bytes(16), "ssh: invalid packet length 1", id="length-1"),
    pytest.param(X25519, struct.pack(">IB", 12, 200) + bytes(15), "ssh: invalid padding length 200", id="padding"),
    # Curve points.
    pytest.param("ecdh-sha2-nistp256", kex_init(ssh_string(b"\x04" + bytes(64))),
                 "ssh: client's ECDH public key is not a point on the curve", id="p256-off-curve"),
    pytest.param("ecdh-sha2-nistp256", kex_init(ssh_string(P256_GEN[:-1] + bytes([P256_GEN[-1] ^ 1]))),
                 "ssh: client's ECDH public key is not a point on the curve", id="p256-gen-altered"),
    pytest.param("ecdh-sha2-nistp256", kex_init(ssh_string(b"\x02" + P256_GEN[1:33])),
                 "ssh: client's ECDH public key is not an uncompressed P-256 point", id="p256-compressed"),
    pytest.param("ecdh-sha2-nistp384", kex_init(ssh_string(P256_GEN)),
                 "ssh: client's ECDH public key is not an uncompressed P-384 point", id="p384-given-p256"),
    pytest.param("ecdh-sha2-nistp521", kex_init(ssh_string(b"")),
                 "ssh: client's ECDH public key is not an uncompressed P-521 point", id="p521-empty"),
    # X25519: low-order points give an all-zero secret, which the key agreement refuses; a
    # wrong length.
    pytest.param(X25519, kex_init(ssh_string(bytes(32))), "ssh: key agreement with the client's public value failed",
                 id="x25519-zero"),
    pytest.param(X25519, kex_init(ssh_string(b"\x01" + bytes(31))),
                 "ssh: key agreement with the client's public value failed", id="x25519-one"),
    pytest.param(X25519, kex_init(ssh_string(bytes(31))), "ssh: client's X25519 public key is not 32 bytes",
                 id="x25519-short"),
    pytest.param(X25519, kex_init(b"\x00\x00"), "ssh: malformed key exchange init message", id="x25519-cut"),
    # Group 14: e outside 1 < e < p-1.
    pytest.param(DH14, kex_init(mpint(0)), DH_OUT_OF_RANGE, id="dh-0"),
    pytest.param(DH14, kex_init(mpint(1)), DH_OUT_OF_RANGE, id="dh-1"),
    pytest.param(DH14, kex_init(mpint(P14 - 1)), DH_OUT_OF_RANGE, id="dh-p-1"),
    pytest.param(DH14, kex_init(mpint(P14)), DH_OUT_OF_RANGE, id="dh-p"),
    pytest.param(DH14, kex_init(mpint(P14 + 12345)), DH_OUT_OF_RANGE, id="dh-above-p"),
    pytest.param(DH14, kex_init(struct.pack(">I", 1) + b"\xff"), DH_OUT_OF_RANGE, id="dh-negative"),
    # Messages in the wrong phase of the key exchange.
    pytest.param(X25519, plain_packet(b"\x15"), "ssh: unexpected NEWKEYS", id="newkeys-early"),
    pytest.param(X25519, plain_packet(bytes([5]) + ssh_string("ssh-userauth")),
                 "ssh: unexpected message type 5 during key exchange", id="service-during-kex"),
    pytest.param(X25519, plain_packet(client_kexinit()), "ssh: unexpected KEXINIT during key exchange",
                 id="second-kexinit"),
    pytest.param(X25519, plain_packet(bytes([31]) + ssh_string(bytes(32))),
                 "ssh: expected key exchange init message 30, got 31", id="reply-type-from-client"),
])
def test_broken_key_exchange(server, case, kex, extra, error):
    sent = raw_handshake(server.port, extra, kex)
    # The server's identification and KEXINIT, never a key exchange reply.
    assert sent.startswith(IDENT) and sent[len(IDENT) + 5] == 20
    (n,) = struct.unpack(">I", sent[len(IDENT):len(IDENT) + 4])
    assert len(sent) == len(IDENT) + 4 + n
    case.wait(HANDSHAKE_FAILED + error)


def test_packet_before_kexinit_and_truncated_packets(server, case):
    exchange(server.port, b"SSH-2.0-Hostile_1\r\n" + kex_init(ssh_string(bytes(32))), timeout=20)
    case.wait(HANDSHAKE_FAILED + "ssh: first packet should be msgKexInit")

    exchange(server.port, b"SSH-2.0-Hostile_1\r\n" + plain_packet(client_kexinit())[:30], close_write=True,
             timeout=20)
    case.wait(HANDSHAKE_FAILED + "unexpected EOF")


# ---------------------------------------------------------------- under the keys, before authentication

def keyed(server, mac="hmac-sha2-256"):
    """A transport whose key exchange is done, not authenticated."""
    t = paramiko.Transport(server.sock())
    opts = t.get_security_options()
    opts.ciphers = ("aes128-ctr",)
    opts.digests = (mac,)
    t.start_client(timeout=20)
    return t


def keyed_then(server, case, action, error, mac="hmac-sha2-256"):
    """Runs action(transport) on a transport whose key exchange is done, then expects the
    connection dropped and the handshake's failure logged as `error`."""
    t = keyed(server, mac)
    try:
        action(t)
        assert wait_inactive(t, 20)
    finally:
        t.close()
    case.wait(HANDSHAKE_FAILED + error)


def message(kind, *strings):
    m = Message()
    m.add_byte(kind)
    for s in strings:
        m.add_string(s)
    return m


@pytest.mark.parametrize("mac", ["hmac-sha2-256", "hmac-sha2-256-etm@openssh.com", "hmac-sha1-96"])
@pytest.mark.parametrize("edit", ["mac", "ciphertext"])
def test_wrong_mac_and_what_follows_it(server, case, mac, edit):
    def act(t):
        Tamper(t).next_packets(flip_last_byte if edit == "mac" else flip_first_cipher_byte)
        t._send_message(message(cMSG_SERVICE_REQUEST, "ssh-userauth"))
        # A well-formed request right behind the broken packet is never answered; the server
        # may have dropped the connection before it is sent.
        try:
            t._send_message(message(cMSG_SERVICE_REQUEST, "ssh-userauth"))
        except EOFError:
            pass
    keyed_then(server, case, act, "ssh: MAC mismatch", mac)
    assert not [l for l in case.new_lines() if " connected" in l]


@pytest.mark.parametrize("length,error", [(262145, "ssh: packet too large (262145 bytes)"),
                                          (0x7FFFFFF0, "ssh: packet too large (2147483632 bytes)")])
def test_oversized_encrypted_packet(server, case, length, error):
    keyed_then(server, case, lambda t: Tamper(t).send_encrypted(struct.pack(">IB", length, 4) + bytes(11)), error)


@pytest.mark.parametrize("msg,error", [
    (message(cMSG_USERAUTH_REQUEST, USER, "ssh-connection", "none"),
     "ssh: unexpected message type 50 (expected one of [5])"),
    (message(bytes([90]), "session"), "ssh: unexpected message type 90 (expected one of [5])"),
    (message(bytes([30]), bytes(32)), "ssh: unexpected key exchange message type 30"),
])
def test_messages_in_the_wrong_phase_after_key_exchange(server, case, msg, error):
    keyed_then(server, case, lambda t: t._send_message(msg), error)


@pytest.mark.parametrize("cipher,mac,error", [
    ("aes128-gcm@openssh.com", "hmac-sha2-256", "ssh: message authentication failed"),
    ("chacha20-poly1305@openssh.com", "hmac-sha2-256", "ssh: message authentication failed"),
    ("aes256-ctr", "hmac-sha1", "ssh: MAC mismatch"),
])
def test_openssh_packet_with_a_flipped_bit(server, case, cipher, mac, error):
    """OpenSSH's client through a relay that flips a bit of its first encrypted packet: the
    AEAD tag (or MAC) check refuses it and nothing behind it is served."""
    relay = os.path.join(os.path.dirname(os.path.abspath(__file__)), "flip_relay.py")
    done = openssh(server.port, USER, PASSWORD, "true", "-o", f"ProxyCommand={sys.executable} {relay} %h %p",
                   "-o", f"Ciphers={cipher}", "-o", f"MACs={mac}", timeout=60)
    assert done.returncode != 0
    case.wait(HANDSHAKE_FAILED + error)
    assert not [l for l in case.new_lines() if " connected" in l]


def test_truncated_encrypted_packet_then_close(server, case):
    t = keyed(server)
    tamper = Tamper(t)
    tamper.next_packets(lambda out: out[:len(out) // 2])
    t._send_message(message(cMSG_SERVICE_REQUEST, "ssh-userauth"))
    time.sleep(0.2)
    t.sock.shutdown(socket.SHUT_WR)
    case.wait(HANDSHAKE_FAILED + "unexpected EOF")
    t.close()


# ---------------------------------------------------------------- in a running session

def session_then(server, case, action, line):
    """Runs action(transport, channel) in an SFTP session that has a file open, then expects
    the connection dropped and the session's end logged as `line`."""
    t = server.transport()
    try:
        ch = raw_sftp(t)
        ch.sendall(sftp_packet(FXP_OPEN, 1, "/keep.bin", FXF_READ, 0))
        assert read_sftp_packet(ch)[0] == FXP_HANDLE
        action(t, ch)
        assert wait_inactive(t, 20)
    finally:
        t.close()
    case.wait("127.0.0.1 connected")
    case.wait(line)


def test_wrong_mac_in_a_session_drops_it_before_the_request_is_acted_on(server, case):
    def act(t, ch):
        Tamper(t).next_packets(flip_last_byte)
        ch.sendall(sftp_packet(FXP_MKDIR, 2, "/made-after-bad-mac", 0))
        try:  # a well-formed request behind it, unless the connection is gone already
            ch.sendall(sftp_packet(FXP_MKDIR, 3, "/made-after-bad-mac-2", 0))
        except (OSError, EOFError):
            pass
    session_then(server, case, act, "127.0.0.1 disconnected with error: unexpected EOF")


def test_window_adjust_that_overflows(server, case):
    def act(t, ch):
        m = Message()
        m.add_byte(cMSG_CHANNEL_WINDOW_ADJUST)
        m.add_int(ch.remote_chanid)
        m.add_int(0xFFFFFFFF)
        t._send_user_message(m)
    session_then(server, case, act, "127.0.0.1 disconnected with error: unexpected EOF")



@pytest.mark.parametrize("msg", [
    pytest.param(message(cMSG_SERVICE_REQUEST, "ssh-userauth"), id="service-request"),
    pytest.param(message(bytes([30]), bytes(32)), id="kex-reply-type"),
    # A confirmation of a channel the server never opened.
    pytest.param(message(bytes([91]), b"\x00\x00\x00\x07"), id="open-confirmation"),
    # Undefined in the connection protocol.
    pytest.param(message(bytes([126])), id="undefined-126"),
])
def test_messages_in_the_wrong_phase_during_a_session(server, case, msg):
    session_then(server, case, lambda t, ch: t._send_message(msg),
                 "127.0.0.1 disconnected with error: unexpected EOF")


def test_channel_data_beyond_the_window(server, case):
    """The server is kept from reading (its replies wait on a small client window), so data
    sent past the 2 MiB it offered must end the connection."""
    t = server.transport()
    try:
        ch, ev = open_session_nowait(t, window=32768)
        assert ev.wait(20) and not channel_refused(t, ch)
        # Every byte of channel data sent: the server ends the connection once what it
        # received goes past its window and what it gave back by reading. It may have read
        # only a few of the requests below before it stopped, so the flood's zeros alone need
        # not go past 2 MiB.
        sent = 0

        def send(data, raw=True):
            nonlocal sent
            if raw:
                send_channel_data(t, ch, data)
            else:
                ch.sendall(data)
            sent += len(data)

        send(sftp_packet(FXP_INIT, None, 3), raw=False)
        read_sftp_packet(ch)
        send(sftp_packet(FXP_OPEN, 1, "/keep.bin", FXF_READ, 0), raw=False)
        assert read_sftp_packet(ch)[0] == FXP_HANDLE
        handle = b"1"
        # Three hundred 32 KiB reads whose replies do not fit into the window: the replies
        # waiting to leave reach their bound and the server stops taking data from the channel.
        for i in range(300):
            send(sftp_packet(FXP_READ, 10 + i, handle, ("q", 0), 32768))
        try:
            while t.is_active() and sent < 8 * 1024 * 1024:
                send(bytes(32768))
        except (OSError, EOFError):
            pass  # dropped while sending
        assert wait_inactive(t, 20)
        assert sent > 2097152
    finally:
        t.close()
    # Once the connection is gone the stuck replies fail, the intake reads on through what was
    # received within the window, and the flood's zeros end the service.
    case.wait("127.0.0.1 disconnected with error: packet too short")


def test_twenty_sessions_opened_at_once_beside_a_running_one(server, case):
    """With one session running, twenty more opened at once: nine are confirmed, the other
    eleven refused at once (reason 4); the running session is served all along, and the nine
    side by side with it."""
    t = server.transport()
    try:
        sftp = paramiko.SFTPClient.from_transport(t)
        opened = [open_session_nowait(t) for _ in range(20)]
        for _, ev in opened:
            assert ev.wait(20)
        assert [channel_refused(t, ch) for ch, ev in opened] == [False] * 9 + [True] * 11
        for i in range(20):
            assert sftp.stat("/keep.bin").st_size == 16384
        clients = []
        for ch, _ in opened[:9]:
            ch.invoke_subsystem("sftp")
            clients.append(paramiko.SFTPClient(ch))
        for s in clients:
            assert "keep.bin" in s.listdir("/")
        with sftp.open("/docs/a.txt") as f:
            assert f.read() == b"alpha\n" * 100
        for s in [sftp, *clients]:
            s.close()
        deadline = time.monotonic() + 20
        while sum(l == "127.0.0.1 disconnected" for l in case.new_lines()) < 10 and time.monotonic() < deadline:
            time.sleep(0.05)
        assert sum(l == "127.0.0.1 disconnected" for l in case.new_lines()) == 10
    finally:
        t.close()


@pytest.mark.parametrize("frame,error", [
    pytest.param(b"\x00\x00\x00\x00", "packet too short", id="length-0"),
    pytest.param(struct.pack(">I", 262145) + bytes([FXP_STAT]), "packet too long", id="length-262145"),
])
def test_broken_sftp_frame_closes_the_channel(server, case, frame, error):
    """No packet boundary can be found after a broken length field: the server ends the session
    and closes the channel, and the client sees the end instead of waiting for replies."""
    t = server.transport()
    try:
        ch = raw_sftp(t)
        ch.settimeout(20)
        ch.sendall(frame)
        assert ch.recv(1) == b""  # the channel's end, not a timeout
        case.wait(f"127.0.0.1 disconnected with error: {error}")
        # The connection serves another session.
        sftp = paramiko.SFTPClient.from_transport(t)
        assert sftp.stat("/keep.bin").st_size == 16384
        sftp.close()
    finally:
        t.close()


@pytest.mark.parametrize("seed", range(6))
def test_sftp_stream_of_random_bytes(server, case, seed):
    rng = random.Random(seed)
    t = server.transport()
    try:
        ch = sftp_channel(t)
        if seed % 2:
            # Framed packets of random types and bodies: the service answers or ends.
            data = b"".join(struct.pack(">I", n) + bytes(rng.getrandbits(8) for _ in range(n))
                            for n in (rng.randint(1, 300) for _ in range(50)))
        else:
            data = bytes(rng.getrandbits(8) for _ in range(20000))
        ch.sendall(data)
        ch.shutdown_write()
        line = case.wait("127.0.0.1 disconnected*")
        assert line == "127.0.0.1 disconnected" or line.startswith("127.0.0.1 disconnected with error: ")
    finally:
        t.close()


@pytest.mark.parametrize("path", [
    pytest.param(b"/docs/a.txt\x00.evil", id="nul-inside"),
    pytest.param(b"/\x00", id="nul-only"),
    pytest.param(b"/keep.bin\x00", id="nul-at-end"),
    pytest.param(b"/" + b"x" * 65536, id="64k-name"),
    pytest.param(b"/docs/" + b"a/" * 32768, id="64k-path"),
])
def test_paths_with_nul_or_64k_long(server, case, path):
    t = server.transport()
    try:
        ch = raw_sftp(t)
        requests = [(FXP_OPEN, (path, FXF_READ, 0)), (FXP_OPEN, (path, FXF_WRITE | FXF_CREAT | FXF_TRUNC, 0)),
                    (FXP_OPENDIR, (path,)), (FXP_STAT, (path,)), (FXP_MKDIR, (path, 0)),
                    (FXP_EXTENDED, ("statvfs@openssh.com", path))]
        for rid, (kind, fields) in enumerate(requests, 1):
            ch.sendall(sftp_packet(kind, rid, *fields))
            reply, body = read_sftp_packet(ch)
            assert reply == FXP_STATUS, (kind, reply)
            got_rid, code, text = status_of(body)
            assert got_rid == rid and code != FX_OK and text, (kind, code, text)
        # The session goes on.
        ch.sendall(sftp_packet(FXP_STAT, 99, "/keep.bin"))
        assert read_sftp_packet(ch)[0] == FXP_ATTRS
        ch.shutdown_write()
        case.wait("127.0.0.1 disconnected")
    finally:
        t.close()


def test_ten_thousand_open_handles(server, case):
    pid = server.proc.pid
    t = server.transport()
    try:
        ch = raw_sftp(t)
        base = resources(pid)
        n = 10000
        handles = []
        # Pipelined in batches: file handles (one descriptor each) and directory handles.
        for start in range(0, n, 500):
            for i in range(start, start + 500):
                if i % 2:
                    ch.sendall(sftp_packet(FXP_OPENDIR, i, "/docs"))
                else:
                    ch.sendall(sftp_packet(FXP_OPEN, i, "/keep.bin", FXF_READ, 0))
            for i in range(start, start + 500):
                handles.append(handle_of(*read_sftp_packet(ch)))
        held = resources(pid)
        assert held["fds"] == base["fds"] + n // 2
        # A read through the last handle and a new session's client are still served.
        ch.sendall(sftp_packet(FXP_READ, 1, handles[-2], ("q", 0), 10))
        assert read_sftp_packet(ch)[0] == FXP_DATA
        for i, h in enumerate(handles):
            ch.sendall(sftp_packet(FXP_CLOSE, n + i, h))
            if i % 200 == 199:
                for _ in range(200):
                    kind, body = read_sftp_packet(ch)
                    assert kind == FXP_STATUS and status_of(body)[1] == FX_OK
        after = settled_resources(pid, want_fds=base["fds"])
        assert after["fds"] == base["fds"]
        # Memory back near where it was (allocator caches allowed for).
        assert sanitized() or after["rss_kib"] < base["rss_kib"] + 16 * 1024, (base, held, after)
        print(f"10000 handles: before {base}, held {held}, after {after}")
        ch.shutdown_write()
        case.wait("127.0.0.1 disconnected")
    finally:
        t.close()
