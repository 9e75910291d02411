"""Complete sessions with OpenSSH's sftp, paramiko and libssh2: byte-exact transfers, resume,
listing, rename and delete."""
import subprocess

import pytest

from conftest import tool
from server_util import PASSWORD, USER, make_file, same_file

SIZES = {"f0": 0, "f1": 1, "f32k": 32768, "f100m": 100 * 1024 * 1024}


@pytest.fixture(scope="module")
def local_files(tmp_path_factory):
    d = tmp_path_factory.mktemp("local")
    return {name: make_file(d / name, size, seed=size % 251) for name, size in SIZES.items()}


def test_openssh_sftp_session(server, local_files, tmp_path):
    got = tmp_path / "got"
    got.mkdir()
    batch = "".join(f"put {p} /{n}\n" for n, p in local_files.items())
    batch += "".join(f"get /{n} {got / n}\n" for n in local_files)
    batch += "mkdir /sub\nrename /f1 /sub/moved\nrm /f0\nls -l /sub\n"
    res = server.openssh_sftp(batch)
    assert res.returncode == 0, res.stderr.decode()

    for name, path in local_files.items():
        assert same_file(path, got / name), name
    assert same_file(local_files["f1"], server.dir / "sub" / "moved")
    assert not (server.dir / "f0").exists()
    assert "moved" in res.stdout.decode()
    server.wait_line("127.0.0.1 disconnected")
    assert "127.0.0.1 connected" in server.lines()


def test_openssh_sftp_resume(server, local_files, tmp_path):
    # OpenSSH resumes an upload with the append flag and several writes in flight.
    whole = local_files["f100m"]
    with open(whole, "rb") as f:
        (server.dir / "resumed.bin").write_bytes(f.read(12345678))
    (server.dir / "remote.bin").write_bytes(whole.read_bytes())
    partial = tmp_path / "partial.bin"
    with open(whole, "rb") as f:
        partial.write_bytes(f.read(5000000))
    res = server.openssh_sftp(f"reget /remote.bin {partial}\nreput {whole} /resumed.bin\n")
    assert res.returncode == 0, res.stderr.decode()
    assert same_file(whole, partial)
    assert same_file(whole, server.dir / "resumed.bin")


def test_paramiko_session(server, local_files, tmp_path):
    t, sftp = server.sftp()
    try:
        for name in ("f0", "f1", "f32k"):
            sftp.put(str(local_files[name]), f"/{name}")
            sftp.get(f"/{name}", str(tmp_path / name))
            assert same_file(local_files[name], tmp_path / name)
            assert sftp.stat(f"/{name}").st_size == SIZES[name]
        # Resume an upload into the existing file.
        data = local_files["f32k"].read_bytes()
        with sftp.open("/resume.bin", "wb") as f:
            f.write(data[:10000])
        with sftp.open("/resume.bin", "r+b") as f:
            f.seek(10000)
            f.write(data[10000:])
        assert (server.dir / "resume.bin").read_bytes() == data
        sftp.rename("/f32k", "/renamed")
        sftp.remove("/f0")
        assert sorted(sftp.listdir("/")) == ["f1", "renamed", "resume.bin"]
    finally:
        sftp.close()
        t.close()
    server.wait_line("127.0.0.1 disconnected")


def test_libssh2_session(server, local_files, tmp_path):
    args = [tool("libssh2_sftp"), "127.0.0.1", str(server.port), USER, PASSWORD]
    for name, path in local_files.items():
        args += ["put", str(path), f"/{name}", "get", f"/{name}", str(tmp_path / name)]
    res = subprocess.run(args, capture_output=True, timeout=600)
    assert res.returncode == 0, res.stderr.decode()
    for name, path in local_files.items():
        assert same_file(path, server.dir / name), name
        assert same_file(path, tmp_path / name), name
    server.wait_line("127.0.0.1 connected")


def test_a_file_deleted_while_open_elsewhere_frees_its_name_at_once(server):
    """Session A holds a file open; session B deletes it and uploads a new one of the same
    name (every reply OK); when A closes its handle, B's upload stays. On Windows the delete
    frees the name at once instead of marking the file for deletion at A's close."""
    ta, a = server.sftp()
    tb, b = server.sftp()
    try:
        with b.open("/f.txt", "w") as f:
            f.write(b"old")
        held = a.open("/f.txt", "r")
        b.remove("/f.txt")
        with b.open("/f.txt", "w") as f:
            f.write(b"new upload")
        assert b.stat("/f.txt").st_size == 10
        held.close()
        ta.close()
        assert b.open("/f.txt").read() == b"new upload"
        assert b.listdir("/") == ["f.txt"]
    finally:
        ta.close()
        tb.close()
    assert [p.name for p in server.dir.iterdir()] == ["f.txt"]
    assert (server.dir / "f.txt").read_bytes() == b"new upload"
