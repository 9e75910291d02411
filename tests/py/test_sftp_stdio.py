"""OpenSSH's sftp client against the SFTP layer alone (no SSH), through `sftp -D`."""
import hashlib
import os
import re
import stat

import pytest

from conftest import WINDOWS
from sftp_stdio_util import run_batch

SFTP_SERVER = "/usr/lib/openssh/sftp-server"  # OpenSSH's own, the reference to compare with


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


def test_links_refused(dirs):
    served, local = dirs
    (served / "a.txt").write_bytes(b"x")
    r = run_batch(served, ["-ln a.txt hl", "-ln -s a.txt sl"], cwd=local)
    assert r.returncode == 0, r.stderr
    log = r.stderr.splitlines()
    assert "> Link /a.txt" in log and "! Error: links are not supported" in log
    assert "> Symlink /a.txt" in log and "! Error: symlinks are not supported" in log
    assert re.search(r'remote link .*: Failure', r.stderr)
    assert re.search(r'remote symlink .*: Failure', r.stderr)
    assert not os.path.lexists(served / "hl") and not os.path.lexists(served / "sl")


def df_numbers(stdout):
    """The numbers of the line under the header of sftp's `df`."""
    lines = stdout.splitlines()
    at = next(i for i, line in enumerate(lines) if line.split()[:1] == ["Size"])
    return [int(n.rstrip("%")) for n in lines[at + 1].split()]


@pytest.mark.skipif(WINDOWS, reason="Windows keeps only the owner's write bit of the permissions")
def test_set_status_and_df_as_openssh_server_gives_them(tmp_path):
    """Permissions and times that the client sets, on files and directories, by path and
    through an upload's handle (put -p), come out as with OpenSSH's own sftp-server; `df`
    shows the same file system."""
    if not os.path.exists(SFTP_SERVER):
        pytest.skip(f"{SFTP_SERVER} not installed (scripts/setup.sh --test installs it)")
    local = tmp_path / "loc"
    local.mkdir()
    up = local / "up.bin"
    up.write_bytes(os.urandom(100000))
    os.chmod(up, 0o640)
    os.utime(up, (1_000_000_000, 1_100_000_000))
    batch = ["put -p up.bin up.bin", "mkdir d", "put -p up.bin d/inner.bin", "chmod 604 up.bin", "chmod 705 d", "df"]
    seen = {}
    sizes = {}
    for name in ("wicklite", "openssh"):
        served = tmp_path / name
        served.mkdir()
        server = [SFTP_SERVER, "-d", str(served)] if name == "openssh" else None
        r = run_batch(served, batch, cwd=local, server=server)
        assert r.returncode == 0, (name, r.stderr)
        numbers = df_numbers(r.stdout)
        assert len(numbers) == 5, r.stdout
        sizes[name] = numbers[0]  # the others move with whatever else the machine writes
        # The files' times are the client's; the directory's is the moment the upload into it
        # ended, which differs between the two runs, so only its permissions are compared.
        seen[name] = {p: (stat.S_IMODE(os.stat(served / p).st_mode), int(os.stat(served / p).st_mtime))
                      for p in ("up.bin", "d/inner.bin")}
        seen[name]["d"] = stat.S_IMODE(os.stat(served / "d").st_mode)
    assert seen["wicklite"] == seen["openssh"]
    assert seen["wicklite"]["up.bin"] == (0o604, 1_100_000_000)
    assert seen["wicklite"]["d/inner.bin"] == (0o640, 1_100_000_000)
    assert seen["wicklite"]["d"] == 0o705
    assert sizes["wicklite"] == sizes["openssh"] == os.statvfs(tmp_path).f_blocks * os.statvfs(tmp_path).f_frsize // 1024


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
