"""OpenSSH's sftp client against the SFTP layer alone (no SSH), through `sftp -D`."""
import hashlib
import os
import re
import stat

import pytest

from sftp_stdio_util import run_batch


@pytest.fixture
def dirs(tmp_path):
    served = tmp_path / "srv"
    local = tmp_path / "loc"
    served.mkdir()
    local.mkdir()
    return served, local


def test_get_put_listing_and_commands(dirs):
    served, local = dirs
    (served / "a.txt").write_bytes(b"hello\n")
    (served / "docs").mkdir()
    (local / "up.bin").write_bytes(os.urandom(300000))
    r = run_batch(served, [
        "put up.bin /docs/up.bin",
        "get a.txt got.txt",
        "ls -l /docs",
        "mkdir /newdir",
        "rename /docs/up.bin /newdir/moved.bin",
        "ls -l /",
        "rm /newdir/moved.bin",
        "rmdir /newdir",
        "-rmdir /docs/nope",
    ], cwd=local)
    assert r.returncode == 0, r.stderr
    assert (local / "got.txt").read_bytes() == b"hello\n"
    assert not (served / "newdir").exists()
    assert re.search(r"^-rw-\S+ +1 root +root +300000 \w{3} [ \d]\d [ \d]\d:\d\d up\.bin$", r.stdout, re.M), r.stdout
    assert re.search(r"^drw\S+ +0 root +root +\d+ .* newdir$", r.stdout, re.M), r.stdout
    log = r.stderr.splitlines()
    for line in ["> PUT /docs/up.bin", "< Receiving /docs/up.bin", "> GET /a.txt", "< Sending /a.txt",
                 "> List /docs", "< Sending directory list", "> Make directory /newdir", "< Directory created",
                 "> Move/rename /docs/up.bin to /newdir/moved.bin", "< Object renamed",
                 "> Delete /newdir/moved.bin", "< Object deleted", "> Delete /newdir", "> Delete /docs/nope"]:
        assert line in log, line
    # The log never names the server-side path.
    assert not any(str(served) in l for l in log if l.startswith((">", "<")))


def test_reput_resumes_into_the_existing_file(dirs):
    served, local = dirs
    data = os.urandom(1 << 20)
    (local / "r.bin").write_bytes(data)
    # The partial upload on the server differs from the local start: a resume keeps it.
    (served / "r.bin").write_bytes(b"X" * 400000)
    r = run_batch(served, ["reput r.bin r.bin"], cwd=local)
    assert r.returncode == 0, r.stderr
    assert (served / "r.bin").read_bytes() == b"X" * 400000 + data[400000:]


def test_links_refused_df_unsupported_chmod_not_applied(dirs):
    served, local = dirs
    (served / "a.txt").write_bytes(b"x")
    os.chmod(served / "a.txt", 0o644)
    r = run_batch(served, ["-ln a.txt hl", "-ln -s a.txt sl", "chmod 600 a.txt"], cwd=local)
    assert r.returncode == 0, r.stderr
    log = r.stderr.splitlines()
    assert "> Link /a.txt" in log and "! Error: links are not supported" in log
    assert "> Symlink /a.txt" in log and "! Error: symlinks are not supported" in log
    assert re.search(r'remote link .*: Failure', r.stderr)
    assert re.search(r'remote symlink .*: Failure', r.stderr)
    assert not os.path.lexists(served / "hl") and not os.path.lexists(served / "sl")
    assert "> Set metadata for /a.txt" in log and "< Metadata set" in log
    assert stat.S_IMODE(os.stat(served / "a.txt").st_mode) == 0o644

    r = run_batch(served, ["df"], cwd=local, sftp_args=["-v"])
    assert r.returncode != 0
    assert "remote statvfs: Operation unsupported" in r.stderr


def test_read_only_session_refuses_uploads(dirs):
    served, local = dirs
    (local / "up.bin").write_bytes(b"data")
    (served / "keep.txt").write_bytes(b"keep")
    r = run_batch(served, ["-put up.bin up.bin", "-rm keep.txt", "get keep.txt k.txt"], cwd=local, readonly=True)
    assert r.returncode == 0, r.stderr
    assert not (served / "up.bin").exists()
    assert (served / "keep.txt").read_bytes() == b"keep"
    assert (local / "k.txt").read_bytes() == b"keep"
    assert r.stderr.count("! Error: this is a read-only connection") == 2


def sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def test_64_mib_both_ways_byte_exact(dirs):
    served, local = dirs
    with open(local / "big.bin", "wb") as f:
        for _ in range(64):
            f.write(os.urandom(1 << 20))
    # Many requests in flight, in both directions.
    r = run_batch(served, ["put big.bin big.bin", "get big.bin back.bin"], cwd=local,
                  sftp_args=["-R", "64", "-B", "32768"])
    assert r.returncode == 0, r.stderr
    want = sha256(local / "big.bin")
    assert sha256(served / "big.bin") == want
    assert sha256(local / "back.bin") == want
