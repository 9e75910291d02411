"""The benchmark's own checks: the tap that counts a client's requests, and the comparison of a
transferred tree with its source. A fault in either gives wrong figures without failing a run."""
import json
import os
import socket
import struct
import subprocess
import sys

import paramiko
import pytest

BENCH = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                     "bench")
sys.path.insert(0, BENCH)

from common import BenchError  # noqa: E402
from sftp_tap import without_limits  # noqa: E402
from workloads import check_tree  # noqa: E402

SFTP_SERVER = "/usr/lib/openssh/sftp-server"


@pytest.mark.skipif(not os.access(SFTP_SERVER, os.X_OK), reason="needs openssh-sftp-server")
class Pipe:
    """A socket as paramiko's SFTP client wants its channel (it names it in log lines)."""

    def __init__(self, sock):
        self._sock = sock
        self.send, self.recv, self.close = sock.send, sock.recv, sock.close

    @staticmethod
    def get_name():
        return "tap"


def version(*exts):
    body = bytes([2]) + struct.pack(">I", 3)
    for name, data in exts:
        body += struct.pack(">I", len(name)) + name + struct.pack(">I", len(data)) + data
    return body


LIMITS = (b"limits@openssh.com", b"1")
RENAME = (b"posix-rename@openssh.com", b"1")


@pytest.mark.parametrize("exts, kept", [
    ([], []),
    ([LIMITS], []),
    ([RENAME, LIMITS, (b"statvfs@openssh.com", b"2")], [RENAME, (b"statvfs@openssh.com", b"2")]),
    ([(b"limits@openssh.comX", b"")], [(b"limits@openssh.comX", b"")]),
])
def test_tap_takes_only_the_limits_extension_out_of_version(exts, kept):
    assert without_limits(version(*exts)) == version(*kept)


def test_tap_counts_request_sizes_and_hides_the_limits_extension(tmp_path):
    served, summaries = tmp_path / "served", tmp_path / "tap"
    served.mkdir()
    summaries.mkdir()
    (served / "down.bin").write_bytes(os.urandom(100 * 1024))
    ours, theirs = socket.socketpair()
    tap = subprocess.Popen([sys.executable, os.path.join(BENCH, "sftp_tap.py"), str(summaries),
                            SFTP_SERVER, "-d", str(served)], stdin=theirs, stdout=theirs)
    theirs.close()
    try:
        sftp = paramiko.SFTPClient(Pipe(ours))
        with sftp.open("up.bin", "wb") as f:
            f.write(b"x" * (2 * 32768 + 1000))   # paramiko writes in 32 KiB pieces
        with sftp.open("down.bin", "rb") as f:
            f.read(100 * 1024)
        sftp.close()
    finally:
        ours.close()
        tap.wait(timeout=20)
    [summary] = [json.loads(p.read_text()) for p in summaries.iterdir()]
    assert summary["write"] == {"32768": 2, "1000": 1}
    assert summary["read"] == {"32768": 3, "4096": 1}     # 100 KiB read in 32 KiB pieces
    assert sum(summary["in_flight"].values()) == 3 + 4    # one count per READ and WRITE
    assert (served / "up.bin").read_bytes() == b"x" * (2 * 32768 + 1000)


def _tree(path, files):
    path.mkdir()
    for name, data in files.items():
        (path / name).write_bytes(data)
    return str(path)


SOURCE = {"a.dat": b"A" * 4096, "b.dat": b"B" * 4096}


@pytest.mark.parametrize("copy, ok", [
    (SOURCE, True),
    ({"a.dat": b"A" * 4096, "b.dat": b"B" * 4095 + b"C"}, False),   # one byte differs
    ({"a.dat": b"A" * 4096}, False),                                  # a file missing
    (dict(SOURCE, **{"c.dat": b""}), False),                          # a file too many
])
def test_tree_comparison(tmp_path, copy, ok):
    src, dst = _tree(tmp_path / "src", SOURCE), _tree(tmp_path / "dst", copy)
    if ok:
        check_tree(dst, src)
    else:
        with pytest.raises(BenchError):
            check_tree(dst, src)
