#!/usr/bin/python3
"""Writes the seed inputs of every fuzz target into corpus/<target>/seed_*.

Deterministic: fixed client keys, fixed data. Run it again after a change of an input
format; the regression inputs (crash-*, regress-*) next to the seeds are left alone.
Needs python3-cryptography (installed with python3-paramiko).
"""
import os
import struct

from cryptography.hazmat.primitives.asymmetric import ec, x25519
from cryptography.hazmat.primitives import serialization

HERE = os.path.dirname(os.path.abspath(__file__))


def u32(v):
    return struct.pack(">I", v)


def u16(v):
    return struct.pack(">H", v)


def string(b):
    if isinstance(b, str):
        b = b.encode()
    return u32(len(b)) + b


def namelist(names):
    return string(",".join(names))


def boolean(v):
    return b"\x01" if v else b"\x00"


def write(target, name, data):
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "seed_" + name), "wb") as f:
        f.write(data)


# ---------------------------------------------------------------- SSH transport

KEX = ["curve25519-sha256@libssh.org", "ecdh-sha2-nistp256", "ecdh-sha2-nistp384",
       "ecdh-sha2-nistp521", "diffie-hellman-group14-sha1"]
CIPHERS = ["aes128-gcm@openssh.com", "chacha20-poly1305@openssh.com", "aes128-ctr", "aes192-ctr", "aes256-ctr"]
MACS = ["hmac-sha2-256-etm@openssh.com", "hmac-sha2-256", "hmac-sha1", "hmac-sha1-96"]

MODP2048 = int(
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E3404DD"
    "EF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
    "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE45B3DC2007CB8A163BF0598DA48361C55D39A69163FA8FD24CF5F"
    "83655D23DCA3AD961C62F356208552BB9ED529077096966D670C354E4ABC9804F1746C08CA18217C32905E462E36CE3B"
    "E39E772C180E86039B2783A2EC07A28FB5C55DF06F4C52C9DE2BCBF6955817183995497CEA956AE515D2261898FA0510"
    "15728E5A8AACAA68FFFFFFFFFFFFFFFF", 16)


def mpint(v):
    if v == 0:
        return string(b"")
    b = v.to_bytes((v.bit_length() + 7) // 8, "big")
    if b[0] & 0x80:
        b = b"\x00" + b
    return string(b)


def client_public(method):
    """The client's public value for method, from a fixed private key."""
    if method.startswith("curve25519"):
        k = x25519.X25519PrivateKey.from_private_bytes(bytes(range(1, 33)))
        return string(k.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw))
    if method.startswith("ecdh-sha2-"):
        curve = {"nistp256": ec.SECP256R1(), "nistp384": ec.SECP384R1(), "nistp521": ec.SECP521R1()}[method[10:]]
        k = ec.derive_private_key(123456789123456789, curve)
        return string(k.public_key().public_bytes(serialization.Encoding.X962,
                                                  serialization.PublicFormat.UncompressedPoint))
    return mpint(pow(2, 0x1234567890ABCDEF1234567890ABCDEF, MODP2048))


def kex_init(method, strict=True, follows=False, cipher=None, mac=None):
    kex = [method] + (["kex-strict-c-v00@openssh.com"] if strict else [])
    ciphers = [cipher] if cipher else CIPHERS
    macs = [mac] if mac else MACS
    return (bytes([20]) + bytes(range(16)) + namelist(kex) + namelist(["ecdsa-sha2-nistp256"]) +
            namelist(ciphers) + namelist(ciphers) + namelist(macs) + namelist(macs) +
            namelist(["none"]) + namelist(["none"]) + namelist([]) + namelist([]) + boolean(follows) + u32(0))


def plain_packet(payload):
    pad = 8 - (5 + len(payload)) % 8
    if pad < 4:
        pad += 8
    return u32(1 + len(payload) + pad) + bytes([pad]) + payload + bytes(pad)


def kex_dh_init(method):
    return bytes([30]) + client_public(method)


IDENT = b"SSH-2.0-OpenSSH_9.2p1 Debian-2\r\n"


def seeds_preauth():
    t = "ssh_preauth"
    trailer = bytes((i * 37) & 0xFF for i in range(96))  # what comes under the new keys
    for i, m in enumerate(KEX):
        stream = IDENT + plain_packet(kex_init(m)) + plain_packet(kex_dh_init(m)) + plain_packet(b"\x15") + trailer
        write(t, "handshake_%s" % m.split("@")[0], b"\x00" + stream)
    base = IDENT + plain_packet(kex_init(KEX[0])) + plain_packet(kex_dh_init(KEX[0])) + plain_packet(b"\x15")
    for mode in (0x02, 0x06, 0x0A):
        write(t, "pieces_%02x" % mode, bytes([mode]) + base)
    # Lines before the identification, IGNORE and DEBUG before KEXINIT (allowed without
    # strict key exchange), a guessed key exchange packet that guessed wrong.
    loose = (b"hello\r\nanother line\n" + IDENT + plain_packet(b"\x02" + string("x")) +
             plain_packet(b"\x04\x01" + string("dbg") + string("")) +
             plain_packet(kex_init(KEX[1], strict=False, follows=True)) + plain_packet(kex_dh_init(KEX[1])) +
             plain_packet(kex_dh_init(KEX[0])) + plain_packet(b"\x15"))
    write(t, "loose_guess", b"\x00" + loose)
    # One cipher and MAC pinned, so that each keyed opener is made after NEWKEYS.
    for c in CIPHERS:
        for mac in (MACS[:1] if c.startswith(("aes128-gcm", "chacha")) else MACS):
            stream = (IDENT + plain_packet(kex_init(KEX[0], cipher=c, mac=mac)) + plain_packet(kex_dh_init(KEX[0])) +
                      plain_packet(b"\x15") + trailer)
            write(t, "cipher_%s_%s" % (c.split("@")[0], mac.split("@")[0]), b"\x00" + stream)
    # Hostile values: an invalid curve point, DH value 1, all-zero X25519 key, messages in
    # the wrong phase, a disconnect.
    bad_point = bytes([30]) + string(b"\x04" + bytes(64))
    write(t, "bad_point", b"\x00" + IDENT + plain_packet(kex_init(KEX[1])) + plain_packet(bad_point))
    write(t, "dh_one", b"\x00" + IDENT + plain_packet(kex_init(KEX[4])) + plain_packet(bytes([30]) + mpint(1)))
    write(t, "x25519_zero", b"\x00" + IDENT + plain_packet(kex_init(KEX[0])) + plain_packet(bytes([30]) + string(bytes(32))))
    write(t, "wrong_phase", b"\x00" + IDENT + plain_packet(kex_init(KEX[0])) + plain_packet(b"\x05" + string("ssh-userauth")))
    write(t, "disconnect", b"\x00" + IDENT + plain_packet(b"\x01" + u32(11) + string("bye") + string("")))

    # Authentication dialogue: records of payloads.
    def rec(p):
        return u16(len(p)) + p

    svc = b"\x05" + string("ssh-userauth")

    def userauth(user, method, rest=b""):
        return b"\x32" + string(user) + string("ssh-connection") + string(method) + rest

    good = userauth("alice", "password", boolean(False) + string("secret"))
    bad = userauth("alice", "password", boolean(False) + string("wrong"))
    write(t, "auth_ok", b"\x01" + rec(svc) + rec(userauth("alice", "none")) + rec(bad) + rec(good))
    write(t, "auth_methods", b"\x01" + rec(svc) +
          rec(userauth("alice", "publickey", boolean(False) + string("ssh-ed25519") + string(bytes(51)))) +
          rec(userauth("alice", "keyboard-interactive", string("") + string(""))) +
          rec(userauth("alice", "password", boolean(True) + string("secret") + string("new"))) +
          rec(userauth("bob", "password", boolean(False) + string("secret"))) + rec(good))
    # Keyed client: every cipher and MAC pair (mode bits 2-6), strict key exchange (bit 7);
    # IGNORE, service request, authentication, then a connection message and a re-exchange.
    keyed = (rec(b"\x02" + string("ignored")) + rec(b"\x04\x00" + string("debug") + string("")) + rec(svc) +
             rec(userauth("alice", "none")) + rec(bad) + rec(good) +
             rec(b"\x5a" + string("session") + u32(0) + u32(2097152) + u32(32768)) + rec(kex_init(KEX[0])) +
             rec(kex_dh_init(KEX[0])))
    for pick in range(len(CIPHERS) * len(MACS)):
        if CIPHERS[pick // len(MACS)].startswith(("aes128-gcm", "chacha")) and pick % len(MACS):
            continue
        write(t, "keyed_%02d" % pick, bytes([3 | pick << 2]) + keyed)
    write(t, "keyed_strict", bytes([0x83]) + keyed)
    write(t, "keyed_strict_wrong_phase", bytes([0x87]) + rec(b"\x1e" + bytes(33)) + rec(svc))
    write(t, "keyed_unimplemented_first", bytes([0x0b]) + rec(b"\x03" + u32(1)) + rec(b"\x50") + rec(svc) + rec(good))
    # A re-exchange started by the client followed by messages that may not come before its
    # NEWKEYS (authentication, service request), and one with only IGNORE in between.
    write(t, "keyed_kexinit_then_auth", bytes([0x83]) + rec(svc) + rec(userauth("alice", "none")) +
          rec(kex_init(KEX[0])) + b"".join(rec(userauth("alice", "none")) for _ in range(3)) + rec(good))
    write(t, "keyed_kexinit_then_service", bytes([0x0f]) + rec(svc) + rec(kex_init(KEX[0])) + rec(svc) + rec(good))
    write(t, "keyed_kexinit_ignore_dh", bytes([0x13]) + rec(svc) + rec(kex_init(KEX[0])) +
          rec(b"\x02" + string("x")) + rec(kex_dh_init(KEX[0])) + rec(good))
    # The service asked for again before every method, as paramiko does; a long run of "none".
    again = (rec(svc) + rec(userauth("alice", "none")) + rec(svc) +
             rec(userauth("alice", "publickey", boolean(True) + string("ssh-ed25519") + string(bytes(51)) +
                          string(bytes(83)))) + rec(svc) + rec(good))
    write(t, "auth_service_again", b"\x01" + again)
    write(t, "keyed_service_again", bytes([0x87]) + again)
    write(t, "auth_many_none", b"\x01" + rec(svc) + b"".join(rec(userauth("alice", "none")) for _ in range(40)) +
          rec(bad) + rec(userauth("alice", "none")))
    write(t, "auth_too_many", b"\x01" + rec(svc) + b"".join(rec(bad) for _ in range(7)))
    write(t, "auth_bad_service", b"\x01" + rec(b"\x05" + string("ssh-connection")) + rec(good))
    write(t, "auth_wrong_service", b"\x01" + rec(svc) +
          rec(b"\x32" + string("alice") + string("other") + string("password") + boolean(False) + string("secret")))


def seeds_crypto():
    t = "ssh_crypto"
    payloads = [b"\x5e" + u32(0) + string(b"x" * 40), b"\x02" + string(""), bytes([94]) + bytes(200)]
    for ci, c in enumerate(CIPHERS):
        for mi, mac in enumerate(MACS):
            if c.startswith(("aes128-gcm", "chacha")) and mi > 0:
                continue
            body = b""
            for p in payloads:
                body += b"\x01" + u16(len(p)) + p
            # then a sealed packet with one bit flipped, and raw bytes
            body += b"\x03" + u16(5) + b"\x5e\x00\x00\x00\x00" + u16(2)
            write(t, "open_%s_%s" % (c.split("@")[0], mac.split("@")[0]), b"\x00" + bytes([ci * 4 + mi]) + body)
    write(t, "open_raw_length", b"\x00\x08" + b"\x00" + u16(16) + u32(0x7FFFFFFF) + bytes(12))
    for i, m in enumerate(KEX):
        write(t, "kex_%s" % m.split("@")[0], b"\x01" + bytes([i]) + kex_dh_init(m))
    write(t, "kex_dh_p_minus_1", b"\x01\x04" + bytes([30]) + mpint(MODP2048 - 1))


# ---------------------------------------------------------------- connection layer


def conn_rec(p):
    return u16(len(p)) + p


def pause(n):
    return u16(0) + bytes([n])


def sftp_pkt(typ, body):
    return u32(1 + len(body)) + bytes([typ]) + body


def sftp_init():
    return sftp_pkt(1, u32(3))


def ch_open(kind, cid, window=2097152, maxp=32768):
    return b"\x5a" + string(kind) + u32(cid) + u32(window) + u32(maxp)


def ch_data(ch, data):
    return b"\x5e" + u32(ch) + string(data)


def ch_req(ch, kind, want, extra=b""):
    return b"\x62" + u32(ch) + string(kind) + boolean(want) + extra


def seeds_connection():
    t = "ssh_connection"
    sub = ch_req(0, "subsystem", True, string("sftp"))
    open_read = sftp_pkt(3, u32(1) + string("/a.txt") + u32(1) + u32(0))
    read = sftp_pkt(5, u32(2) + string("1") + struct.pack(">Q", 0) + u32(100))
    close = sftp_pkt(4, u32(3) + string("1"))
    write(t, "sftp_session", b"".join([
        conn_rec(ch_open("session", 5)), pause(1), conn_rec(sub), pause(2), conn_rec(ch_data(0, sftp_init())), pause(3),
        conn_rec(ch_data(0, open_read)), pause(4), conn_rec(ch_data(0, read)), pause(5), conn_rec(ch_data(0, close)),
        pause(6), conn_rec(b"\x60" + u32(0)), pause(7), conn_rec(b"\x61" + u32(0))]))
    opens = b"".join(sftp_pkt(3, u32(10 + i) + string(path) + u32(1) + u32(0)) for i, path in enumerate(HOSTILE_PATHS))
    write(t, "hostile_paths", b"".join([
        conn_rec(ch_open("session", 5)), pause(1), conn_rec(sub), pause(2), conn_rec(ch_data(0, sftp_init())), pause(3),
        conn_rec(ch_data(0, opens)), pause(4), conn_rec(b"\x60" + u32(0)), pause(5), conn_rec(b"\x61" + u32(0))]))
    write(t, "requests", b"".join([
        conn_rec(b"\x50" + string("tcpip-forward") + boolean(True) + string("0.0.0.0") + u32(0)),
        conn_rec(b"\x50" + string("keepalive@openssh.com") + boolean(False)),
        conn_rec(ch_open("direct-tcpip", 1)), conn_rec(ch_open("session", 2)), pause(3),
        conn_rec(ch_req(0, "pty-req", True, string("xterm") + u32(80) + u32(24) + u32(0) + u32(0) + string(""))),
        conn_rec(ch_req(0, "env", False, string("LANG") + string("C"))),
        conn_rec(ch_req(0, "exec", True, string("ls"))), conn_rec(ch_req(0, "shell", True)),
        conn_rec(ch_req(0, "subsystem", True, string("SFTP"))), pause(8),
        conn_rec(b"\x5d" + u32(0) + u32(0xFFFFFFFF)), conn_rec(b"\x5d" + u32(0) + u32(0xFFFFFFFF)),
        conn_rec(b"\x5f" + u32(0) + u32(1) + string("err")), conn_rec(b"\x61" + u32(0))]))
    write(t, "many_opens", b"".join(conn_rec(ch_open("session", i)) for i in range(20)) + pause(2) +
          conn_rec(b"\x61" + u32(0)) + conn_rec(b"\x61" + u32(1)))
    write(t, "window_flood", conn_rec(ch_open("session", 0, 64, 9)) + pause(1) + conn_rec(sub) + pause(2) +
          b"".join(conn_rec(ch_data(0, bytes(8000))) for _ in range(4)))
    write(t, "second_session", b"".join([
        conn_rec(ch_open("session", 1)), conn_rec(ch_open("session", 2)), pause(1),
        conn_rec(ch_data(0, sftp_init())), pause(2), conn_rec(b"\x60" + u32(0)), pause(3),
        conn_rec(b"\x61" + u32(0)), pause(4), conn_rec(ch_data(0, sftp_init())), pause(5),
        conn_rec(b"\x61" + u32(0))]))


# ---------------------------------------------------------------- SFTP

# Client paths that would leave the served directory if an element became more than a plain
# name on Windows: drives, shares, devices, streams, climbs, control characters.
HOSTILE_PATHS = ["/C:/windows/win.ini", "/Z:/tmp/planted.txt", "C:\\x", "\\\\host\\share\\f", "//host/share/f",
                 "/a.txt:s", "/a.txt::$DATA", "/CONOUT$", "/conin$.txt", "/Clock$", "/NUL", "/aux .log", "/COM\u00b9",
                 "/lpt\u00b3.txt", "/x/../../..", "/trail.", "/a?b", "/line\nfeed\r< Object deleted",
                 "/\x1b]0;title\x07\x1b[2J", "/\u009b31m"]


def sftp_seeds():
    t = "sftp_server"

    def p(typ, rid, body=b""):
        return sftp_pkt(typ, u32(rid) + body)

    q = struct.pack
    init = sftp_init()
    attrs_none = u32(0)
    listing = init + p(16, 1, string(".")) + p(11, 2, string("/")) + p(12, 3, string("1")) + p(12, 4, string("1")) + \
        p(4, 5, string("1")) + p(17, 6, string("/sub")) + p(7, 7, string("sub/b.bin")) + p(19, 8, string("/a.txt"))
    download = init + p(3, 1, string("/sub/b.bin") + u32(1) + attrs_none) + \
        p(5, 2, string("1") + q(">Q", 0) + u32(32768)) + p(5, 3, string("1") + q(">Q", 4000) + u32(200)) + \
        p(8, 4, string("1")) + p(4, 5, string("1"))
    upload = init + p(3, 1, string("/new.bin") + u32(0x1A) + attrs_none) + \
        p(6, 2, string("1") + q(">Q", 0) + string(b"data" * 64)) + p(6, 3, string("1") + q(">Q", 1 << 20) + string(b"z")) + \
        p(10, 4, string("1") + u32(1) + q(">Q", 10)) + p(4, 5, string("1")) + \
        p(3, 6, string("/a.txt") + u32(0x06) + attrs_none) + p(6, 7, string("2") + q(">Q", 0) + string(b"app")) + \
        p(4, 8, string("2"))
    commands = init + p(14, 1, string("/d") + attrs_none) + p(18, 2, string("/d") + string("/e")) + \
        p(9, 3, string("/a.txt") + u32(0xD) + q(">Q", 3) + u32(0o600) + u32(1) + u32(2)) + \
        p(13, 4, string("/a.txt")) + p(15, 5, string("/e")) + p(15, 6, string("/sub")) + \
        p(20, 7, string("/l") + string("/etc/passwd")) + p(200, 8, string("posix-rename@openssh.com") + string("/x") + string("/y")) + \
        p(16, 9, string("../../..")) + p(17, 10, string("\\sub\\..\\a.txt"))
    # Every kind of path request with the hostile paths.
    hostile = init
    for i, path in enumerate(HOSTILE_PATHS):
        rid = 10 * i
        hostile += p(3, rid + 1, string(path) + u32(0x1A) + attrs_none) + p(3, rid + 2, string(path) + u32(1) + attrs_none) + \
            p(17, rid + 3, string(path)) + p(11, rid + 4, string(path)) + p(14, rid + 5, string(path) + attrs_none) + \
            p(18, rid + 6, string("/a.txt") + string(path)) + p(13, rid + 7, string(path)) + p(16, rid + 8, string(path))
    # A WRITE on a handle right behind its CLOSE, then an OPEN that may get the same descriptor.
    closed_write = init + p(3, 1, string("/new.bin") + u32(0x1A) + attrs_none) + p(4, 2, string("1")) + \
        p(6, 3, string("1") + q(">Q", 0) + string(b"stale")) + p(3, 4, string("/other.bin") + u32(0x1A) + attrs_none) + \
        p(4, 5, string("2"))
    write(t, "listing", b"\x00" + listing)
    write(t, "download", b"\x00" + download)
    write(t, "upload", b"\x00" + upload)
    write(t, "commands", b"\x00" + commands)
    write(t, "readonly_upload", b"\x01" + upload)
    write(t, "pieces_upload", b"\x02" + upload)
    write(t, "pieces_listing", b"\x0a" + listing)
    write(t, "bad_length", b"\x00" + init + u32(0x7FFFFFFF) + b"\x03")
    write(t, "short_packet", b"\x00" + init + u32(2) + b"\x05\x00")
    write(t, "no_init", b"\x00" + p(17, 1, string("/")))
    write(t, "closed_write", b"\x00" + closed_write)
    write(t, "hostile_paths", b"\x00" + hostile)


def path_seeds():
    t = "path_clean"
    for i, s in enumerate(["", ".", "/", "..", "/../../etc/passwd", "a/b/../../../c", "\\..\\x\\", "//a//b/./c/",
                           "a/.../b", "C:\\Windows\\..\\x", "/a/b/c/../..", "name\x00tail"] + HOSTILE_PATHS):
        write(t, "%02d" % i, s.encode())


def cli_seeds():
    t = "cli"
    lines = [
        [], ["version"], ["help"], ["help", "serve"], ["serve", "--help"], ["-h"],
        ["serve", "-b", "127.0.0.1:2222", "-u", "alice", "-p", "secret", "-d", "/tmp", "-r"],
        ["serve", "--bindto=0.0.0.0:22", "--readonly=false", "--nolog", "--nocolor=true", "--", "x"],
        ["serv"], ["srve"], ["--nolog", "serve"], ["serve", "--unknown"], ["serve", "-rx"], ["serve", "--readonly=maybe"],
        ["completion", "bash"], ["completion", "zsh", "--no-descriptions"], ["completion", "fish"],
        ["completion", "powershell"], ["__complete", "serve", "--"], ["__complete", "s"], ["__completeNoDesc", ""],
        ["version", "extra"], ["serve", "-p"],
        ["serve", "-d", "/"], ["serve", "--dir=\\"], ["serve", "-d", ""], ["serve", "-d", "C:"],
        ["serve", "-d", "\\\\host\\share"], ["serve", "-u", "al\x1b[2Jice", "-d", "CONOUT$"],
    ]
    for i, words in enumerate(lines):
        write(t, "%02d" % i, b"\x00".join(w.encode() for w in words))


if __name__ == "__main__":
    seeds_preauth()
    seeds_crypto()
    seeds_connection()
    sftp_seeds()
    path_seeds()
    cli_seeds()
