"""The cap of open SFTP handles of a running server. Started with a soft descriptor limit of 64
and a hard one of 512, the server raises the soft limit to the hard one, keeps room for its
listener and connections, and lets clients hold the rest as handles: 256 across all its
sessions, then OPEN and OPENDIR are refused until a handle is closed. On Windows, which has no
descriptor limit, the program's own limit of 16,384 files and sockets gives 14,336 handles;
under Wine every one is a descriptor of the Wine server, so a cap beyond the Wine server's
descriptor limit would let the opens, and then the accepts, fail first."""
import resource
import sys

import paramiko
import pytest

from conftest import WINDOWS
from proc_util import resources, sanitized
from server_util import Server
from sftp_wire_util import (FX_FAILURE, FX_OK, FXF_READ, FXP_CLOSE, FXP_OPEN, FXP_OPENDIR, FXP_STATUS, handle_of,
                            raw_sftp, read_sftp_packet, sftp_packet, status_of)
from tree_util import seed_tree

SOFT, HARD = 64, 512
CAP = 14336 if WINDOWS else 256
REFUSAL = f"too many open handles (at most {CAP} at a time)"


@pytest.fixture
def server(tmp_path):
    if WINDOWS:
        s = Server(tmp_path)
    else:
        _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if hard != resource.RLIM_INFINITY and hard < HARD:
            pytest.skip(f"the hard descriptor limit here is {hard}, below {HARD}")
        limit = ("import os, resource, sys; resource.setrlimit(resource.RLIMIT_NOFILE, (%d, %d)); "
                 "os.execv(sys.argv[1], sys.argv[1:])" % (SOFT, HARD))
        s = Server(tmp_path, prefix=(sys.executable, "-c", limit))
    seed_tree(s.dir)
    yield s
    s.stop()


def test_handles_beyond_the_soft_limit_up_to_the_cap(server):
    t = server.transport()
    other = None
    try:
        # The handles are opened by the ten sessions of one connection side by side, a batch of
        # 16 each at a time.
        chans = [raw_sftp(t) for _ in range(10)]
        handles = []  # (channel, handle)
        batches = list(range(CAP // 16))
        for first in range(0, len(batches), len(chans)):
            group = list(zip(chans, batches[first:first + len(chans)]))
            for ch, batch in group:
                ch.sendall(b"".join(sftp_packet(FXP_OPEN, batch * 16 + i, "/keep.bin", FXF_READ, 0) for i in range(16)))
            for ch, _ in group:
                handles += [(ch, handle_of(*read_sftp_packet(ch))) for _ in range(16)]
        ch = chans[-1]
        # One descriptor per file handle (on Linux beyond the soft limit the server started
        # with, which it raised; under Wine, the Wine server's).
        assert resources(server.proc.pid)["fds"] > (0 if WINDOWS else SOFT) + CAP // 2

        ch.sendall(sftp_packet(FXP_OPEN, 1000, "/keep.bin", FXF_READ, 0) + sftp_packet(FXP_OPENDIR, 1001, "/docs"))
        for rid in (1000, 1001):
            kind, body = read_sftp_packet(ch)
            assert kind == FXP_STATUS
            assert status_of(body) == (rid, FX_FAILURE, REFUSAL)

        # Another connection of the client is served, and shares the cap.
        other = server.transport()
        sftp = paramiko.SFTPClient.from_transport(other)
        assert sftp.stat("/keep.bin").st_size == 256 * 64
        with pytest.raises(IOError, match=r"too many open handles"):
            sftp.open("/keep.bin", "rb")
        holder, h = handles.pop()
        holder.sendall(sftp_packet(FXP_CLOSE, 2000, h))
        kind, body = read_sftp_packet(holder)
        assert kind == FXP_STATUS and status_of(body)[1] == FX_OK
        with sftp.open("/keep.bin", "rb") as f:
            assert len(f.read()) == 256 * 64

        for i, (holder, h) in enumerate(handles):
            holder.sendall(sftp_packet(FXP_CLOSE, 3000 + i, h))
        for holder, _ in handles:
            kind, body = read_sftp_packet(holder)
            assert kind == FXP_STATUS and status_of(body)[1] == FX_OK
        sftp.close()
    finally:
        if other:
            other.close()
        t.close()



def test_open_listings_are_held_within_a_budget(tmp_path):
    """64 listings of one 10,000-entry directory: the server holds each packed, within 32 MiB
    for the session; those past the budget are refused with their own text, and closing one
    makes room again. Before, each listing held every entry in full (68 MiB for the 64 on
    Linux). The allowance above the budget is for the read-outs of the directory that each
    OPENDIR makes and lets go, which the allocator may keep (under Wine about 9 MiB)."""
    s = Server(tmp_path)
    t = None
    try:
        big = s.dir / "big"
        big.mkdir()
        for i in range(10000):
            (big / f"entry-with-a-longer-name-{i:06d}.txt").touch()
        t = s.transport()
        ch = raw_sftp(t)
        # One listing first, so that what the session's threads and buffers take is in the
        # reading before and only the listings' bytes are in the growth.
        ch.sendall(sftp_packet(FXP_OPENDIR, 0, "/big"))
        first = handle_of(*read_sftp_packet(ch))
        before = resources(s.proc.pid)["rss_kib"]
        ch.sendall(b"".join(sftp_packet(FXP_OPENDIR, 1 + i, "/big") for i in range(63)))
        handles, refusals = [], set()
        for _ in range(63):
            kind, body = read_sftp_packet(ch)
            if kind == FXP_STATUS:
                refusals.add(status_of(body)[1:])
            else:
                handles.append(handle_of(kind, body))
        grown_mib = (resources(s.proc.pid)["rss_kib"] - before) / 1024
        assert refusals == {(FX_FAILURE, "too many open directory listings (at most 32 MiB of entries in a session)")}
        assert 40 <= len(handles) < 63
        assert sanitized() or grown_mib < 48, f"resident memory grew {grown_mib:.1f} MiB with {len(handles) + 1} listings open"

        ch.sendall(sftp_packet(FXP_CLOSE, 100, first) + sftp_packet(FXP_OPENDIR, 101, "/big"))
        kind, body = read_sftp_packet(ch)
        assert kind == FXP_STATUS and status_of(body)[1] == FX_OK
        handle_of(*read_sftp_packet(ch))
    finally:
        if t:
            t.close()
        s.stop()
