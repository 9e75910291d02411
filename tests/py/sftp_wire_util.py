"""SFTP requests sent by hand over a paramiko session channel, and their replies read back
raw, for what paramiko's own SFTP client would never send."""
import struct

# SFTP packet types, open flags and status codes used by the raw requests.
FXP_INIT, FXP_VERSION, FXP_OPEN, FXP_CLOSE, FXP_READ = 1, 2, 3, 4, 5
FXP_OPENDIR, FXP_MKDIR, FXP_STAT = 11, 14, 17
FXP_EXTENDED = 200
FXP_STATUS, FXP_HANDLE, FXP_DATA, FXP_ATTRS = 101, 102, 103, 105
FXF_READ, FXF_WRITE, FXF_CREAT, FXF_TRUNC = 1, 2, 8, 16
FX_OK, FX_FAILURE = 0, 4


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


def handle_of(kind, body):
    """The handle of a HANDLE reply; any other reply fails with its status."""
    assert kind == FXP_HANDLE, status_of(body)
    (n,) = struct.unpack(">I", body[4:8])
    return body[8:8 + n]


def sftp_channel(t):
    """A session channel of transport t running the "sftp" subsystem, before any packet."""
    ch = t.open_session()
    ch.invoke_subsystem("sftp")
    return ch


def raw_sftp(t):
    """A session channel with the SFTP version exchange done, for requests sent by hand."""
    ch = sftp_channel(t)
    ch.sendall(sftp_packet(FXP_INIT, None, 3))
    kind, _ = read_sftp_packet(ch)
    assert kind == FXP_VERSION
    return ch
