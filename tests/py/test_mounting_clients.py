"""Clients that mount or sync a share, as users run them: sshfs (a real FUSE mount), rclone and
lftp, each set to read more than 32 KiB at a time, against one running `wicklite serve`."""
import io
import mmap
import os
import posixpath
import shutil
import sqlite3
import stat
import subprocess
import tarfile
import time

import pytest

from conftest import WINDOWS
from server_util import PASSWORD, USER, Server

BIG = 1_000_000  # bytes; no multiple of any read length a client uses


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    s = Server(tmp_path_factory.mktemp("mounting"))
    (s.dir / "big.bin").write_bytes(os.urandom(BIG))
    yield s
    s.stop()


def needs(*programs):
    missing = [p for p in programs if shutil.which(p) is None]
    if missing:
        pytest.skip(f"{', '.join(missing)} not installed (scripts/setup.sh --test installs it)")


class Mount:
    """An sshfs mount of the served directory, run in the foreground so that the test owns its
    process, and unmounted at the end."""

    def __init__(self, server, where, *options):
        self.path = where
        where.mkdir()
        args = ["sshfs", "-f", "-p", str(server.port), "-o", "password_stdin",
                "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR"]
        for o in options:
            args += ["-o", o]
        args += [f"{USER}@{server.host}:/", str(where)]
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.proc.stdin.write(PASSWORD.encode() + b"\n")
        self.proc.stdin.close()
        deadline = time.monotonic() + 30
        while not os.path.ismount(where):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                self.close()
                raise AssertionError(f"sshfs did not mount: {self.proc.stdout.read()!r}")
            time.sleep(0.05)

    def close(self):
        if os.path.ismount(self.path):
            if subprocess.run(["fusermount3", "-u", str(self.path)], capture_output=True).returncode != 0:
                subprocess.run(["fusermount3", "-u", "-z", str(self.path)], capture_output=True)
        try:
            self.proc.wait(20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(10)


@pytest.fixture(scope="module")
def mount(server, tmp_path_factory):
    """The served directory through sshfs with 64 KiB reads, and without sshfs's own caches, so
    that every step reaches the server."""
    needs("sshfs", "fusermount3")
    if not os.path.exists("/dev/fuse"):
        pytest.skip("no /dev/fuse on this machine")
    m = Mount(server, tmp_path_factory.mktemp("mnt") / "m", "max_read=65536", "cache=no")
    yield m.path
    m.close()


def test_sshfs_reads_a_large_file_whole(server, mount):
    assert (mount / "big.bin").read_bytes() == (server.dir / "big.bin").read_bytes()


def test_sshfs_file_opened_for_reading_and_writing_reads(server, mount):
    (server.dir / "rw.txt").write_bytes(b"0123456789")
    fd = os.open(mount / "rw.txt", os.O_RDWR)
    try:
        assert os.pread(fd, 10, 0) == b"0123456789"
        os.pwrite(fd, b"ab", 3)
        assert os.pread(fd, 10, 0) == b"012ab56789"
        with mmap.mmap(fd, 10) as m:
            assert m[:] == b"012ab56789"
    finally:
        os.close(fd)
    assert (server.dir / "rw.txt").read_bytes() == b"012ab56789"


def test_sshfs_sqlite_database_made_and_reopened(server, mount):
    db = sqlite3.connect(mount / "notes.db")
    try:
        db.execute("create table notes (id integer primary key, body text)")
        db.executemany("insert into notes (body) values (?)", [(f"note {i}" * 50,) for i in range(500)])
        db.commit()
    finally:
        db.close()
    for where in (mount, server.dir):
        db = sqlite3.connect(where / "notes.db")
        try:
            assert db.execute("pragma integrity_check").fetchone() == ("ok",)
            assert db.execute("select count(*) from notes").fetchone() == (500,)
            assert db.execute("select body from notes where id = 500").fetchone() == ("note 499" * 50,)
        finally:
            db.close()


def test_sshfs_ftruncate_after_rename_cuts_the_open_file(server, mount):
    (server.dir / "h1").write_bytes(b"a" * 1000)
    fd = os.open(mount / "h1", os.O_RDWR)
    try:
        os.rename(mount / "h1", mount / "h2")
        (mount / "h1").write_bytes(b"new file")
        os.ftruncate(fd, 10)
    finally:
        os.close(fd)
    assert (server.dir / "h2").read_bytes() == b"a" * 10
    assert (server.dir / "h1").read_bytes() == b"new file"


def test_sshfs_cp_p_keeps_times_and_permissions(server, mount, tmp_path):
    src = tmp_path / "src.bin"
    src.write_bytes(os.urandom(5000))
    os.chmod(src, 0o640)
    os.utime(src, (1_000_000_000, 1_200_000_000))
    r = subprocess.run(["cp", "-p", str(src), str(mount / "copied.bin")], capture_output=True, text=True, timeout=60)
    if WINDOWS:
        # Files there have no owner and group to keep: refused as unsupported, and cp says so.
        assert all("preserve ownership" in line for line in r.stderr.splitlines()), r.stderr
    else:
        assert r.returncode == 0, r.stderr
    st = os.stat(server.dir / "copied.bin")
    assert int(st.st_mtime) == 1_200_000_000
    if WINDOWS:
        assert st.st_mode & stat.S_IWUSR  # the owner's write bit: no read-only attribute
    else:
        assert stat.S_IMODE(st.st_mode) == 0o640


def test_sshfs_chmod_makes_a_file_read_only_and_back(server, mount):
    (server.dir / "ro.txt").write_bytes(b"x")
    os.chmod(mount / "ro.txt", 0o444)
    assert not os.stat(server.dir / "ro.txt").st_mode & 0o222
    os.chmod(mount / "ro.txt", 0o644)
    mode = stat.S_IMODE(os.stat(server.dir / "ro.txt").st_mode)
    # Windows keeps the owner's write bit alone, as the read-only attribute.
    assert mode & stat.S_IWUSR if WINDOWS else mode == 0o644


def test_sshfs_tar_extracts_without_errors(server, mount, tmp_path):
    archive = tmp_path / "t.tar"
    with tarfile.open(archive, "w") as tar:
        for name, mode, mtime, data in [("t", 0o755, 1_100_000_000, None), ("t/sub", 0o700, 1_100_000_100, None),
                                        ("t/sub/a.txt", 0o600, 1_100_000_200, b"alpha\n"),
                                        ("t/b.bin", 0o644, 1_100_000_300, os.urandom(70000))]:
            info = tarfile.TarInfo(name)
            info.mode, info.mtime = mode, mtime
            if data is None:
                info.type = tarfile.DIRTYPE
                tar.addfile(info)
            else:
                info.size = len(data)
                tar.addfile(info, fileobj=io.BytesIO(data))
    # As root tar gives every file its owner from the archive; Windows has none to give.
    extra = ["--no-same-owner"] if WINDOWS else []
    r = subprocess.run(["tar", "-xf", str(archive), "-C", str(mount), *extra], capture_output=True, text=True,
                       timeout=60)
    assert (r.returncode, r.stderr) == (0, "")
    assert (server.dir / "t/sub/a.txt").read_bytes() == b"alpha\n"
    for rel, mtime in [("t", 1_100_000_000), ("t/sub", 1_100_000_100), ("t/b.bin", 1_100_000_300)]:
        assert int(os.stat(server.dir / rel).st_mtime) == mtime, rel


def test_sshfs_df_shows_the_served_file_system(server, mount):
    r = subprocess.run(["df", "-k", str(mount)], capture_output=True, text=True, timeout=30)
    assert r.returncode == 0, r.stderr
    got, want = os.statvfs(mount), os.statvfs(server.dir)
    assert got.f_blocks > 0 and got.f_bavail <= got.f_bfree <= got.f_blocks
    # Windows counts in blocks of 4096 bytes what the system gives in bytes.
    assert abs(got.f_blocks * got.f_frsize - want.f_blocks * want.f_frsize) < 4096


@pytest.mark.skipif(WINDOWS, reason="the program under Wine sees no symbolic links: Wine follows them itself")
def test_sshfs_follows_a_symbolic_link(server, mount, tmp_path):
    (server.dir / "docs").mkdir(exist_ok=True)
    (server.dir / "docs/a.txt").write_bytes(b"alpha\n")
    os.symlink("docs", server.dir / "current")
    # sshfs as users run it, with its caches: what a listing said of an entry (here: a
    # symbolic link) is what the mount shows of it, and the link's text is asked for.
    cached = Mount(server, tmp_path / "m")
    try:
        assert "current" in os.listdir(cached.path)
        assert os.readlink(cached.path / "current") == "docs"
        assert (cached.path / "current/a.txt").read_bytes() == b"alpha\n"
        assert os.listdir(cached.path / "current") == ["a.txt"]
    finally:
        cached.close()
    # Without the caches the status of the path itself counts: the link followed.
    assert (mount / "current/a.txt").read_bytes() == b"alpha\n"


@pytest.mark.skipif(WINDOWS, reason="the program under Wine sees no symbolic links: Wine follows them itself")
def test_link_text_pointing_outside_leads_inside(server):
    """A client resolves a link's text against the link's directory and asks for the result;
    the server places that path under the served directory like any other."""
    (server.dir / "etc").mkdir()
    (server.dir / "etc/passwd").write_bytes(b"served copy\n")
    (server.dir / "sub").mkdir()
    os.symlink("../../etc/passwd", server.dir / "sub/up")
    os.symlink("/etc/passwd", server.dir / "abs")
    t, sftp = server.sftp()
    try:
        for link, text in [("/sub/up", "../../etc/passwd"), ("/abs", "/etc/passwd")]:
            assert sftp.readlink(link) == text
            resolved = posixpath.join(posixpath.dirname(link), text)
            with sftp.open(resolved) as f:
                assert f.read() == b"served copy\n"
        sftp.close()
    finally:
        t.close()


def test_rclone_with_64k_chunks(server, tmp_path):
    needs("rclone")
    conf = tmp_path / "rclone.conf"
    obscured = subprocess.run(["rclone", "obscure", PASSWORD], capture_output=True, text=True, check=True).stdout
    conf.write_text("\n".join(["[w]", "type = sftp", f"host = {server.host}", f"port = {server.port}",
                               f"user = {USER}", f"pass = {obscured.strip()}", "disable_hashcheck = true",
                               "shell_type = none"]) + "\n")
    r = subprocess.run(["rclone", "--config", str(conf), "-q", "--sftp-chunk-size", "64k",
                        "copyto", "w:/big.bin", str(tmp_path / "got.bin")],
                       capture_output=True, text=True, timeout=120,
                       env=dict(os.environ, RCLONE_CACHE_DIR=str(tmp_path / "cache")))
    assert r.returncode == 0, r.stderr
    assert (tmp_path / "got.bin").read_bytes() == (server.dir / "big.bin").read_bytes()


def test_lftp_with_128k_reads(server, tmp_path):
    needs("lftp")
    ssh = "ssh -a -x -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR"
    script = "; ".join([
        "set sftp:size-read 131072",
        f"set sftp:connect-program '{ssh}'",
        f"open -u {USER},{PASSWORD} -p {server.port} sftp://{server.host}",
        f"get /big.bin -o {tmp_path / 'got.bin'}",
    ])
    r = subprocess.run(["lftp", "-c", script], capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    assert (tmp_path / "got.bin").read_bytes() == (server.dir / "big.bin").read_bytes()
