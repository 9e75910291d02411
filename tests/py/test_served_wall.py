"""The served directory is the limit for every client path, with every form of --dir: on
Windows no element of a client path becomes a drive, a share, a device or a stream; elsewhere
the same texts are plain names inside the served directory. Nothing outside it is read,
written or listed, and the operator's console is never a file."""
import os
import uuid

import paramiko
import pytest

from conftest import WINDOWS
from server_util import Server

# What a client reaches for outside the served directory. Under Wine, C: is the prefix's drive
# (it holds windows\win.ini) and Z: is the Linux root.
PLANT = f"/tmp/wl-planted-{uuid.uuid4().hex}.txt"
READS = ["/C:/windows/win.ini", "/c:/windows/win.ini", "/Z:/etc/hostname", "/conin$.txt", "/CONIN$",
         "/Clock$", "/a.txt:hidden", "/COM\u00b9", "/x/../../etc/hostname"]
WRITES = ["/Z:" + PLANT, "/CONOUT$", "/conout$.log", "/nul", "/a.txt:hidden", "/LPT\u00b3.txt"]
LISTS = ["/C:/", "/Z:/", "/C:", "/Z:/tmp"]


@pytest.mark.parametrize("dir_arg", ["", ".", "./"])
def test_client_paths_stay_inside_the_served_directory(tmp_path, dir_arg):
    srv = Server(tmp_path, dir_arg=dir_arg)
    (srv.dir / "a.txt").write_bytes(b"inside")
    t, sftp = srv.sftp()
    # A read of the console's input would wait for the operator's keyboard: fail, not hang.
    sftp.get_channel().settimeout(60)
    try:
        for p in READS:
            with pytest.raises(IOError):
                sftp.open(p, "r").read()
        for p in WRITES:
            try:
                with sftp.open(p, "w") as f:
                    f.write(b"\x1b]0;owned\x07\x1b[2J planted\n")
                written = True
            except IOError:
                written = False
            # Elsewhere these are plain names of the served directory (but for a drive, which
            # is a directory that is not there).
            assert written == (not WINDOWS and not p.startswith("/Z:")), p
        for p in LISTS:
            with pytest.raises(IOError):
                sftp.listdir(p)
        # Backslashes separate and ".." stops at the served directory.
        assert sftp.listdir("/x/..\\..\\..") == sftp.listdir("/")
        assert sftp.open("/a.txt").read() == b"inside"
    finally:
        t.close()
        srv.stop()
    assert not os.path.exists(PLANT)
    if WINDOWS:
        assert sorted(os.listdir(srv.dir)) == ["a.txt"]
    console = "\n".join(srv.lines())
    assert "\x1b" not in console


@pytest.mark.skipif(not WINDOWS, reason="Windows path forms")
@pytest.mark.parametrize("dir_arg", ["/", "\\"])
def test_serving_the_root_never_names_a_server(tmp_path, dir_arg):
    """--dir / is the root of the current drive (under Wine the drive of the working
    directory, Z:, whose root is the Linux root): "/tmp" is that drive's tmp, and
    "/host/share/f" a path on it, never a network path."""
    srv = Server(tmp_path, dir_arg=dir_arg)
    name = f"wl-root-{uuid.uuid4().hex}"
    with open(f"/tmp/{name}", "wb") as f:
        f.write(b"root")
    t, sftp = srv.sftp()
    try:
        assert sftp.open(f"/tmp/{name}").read() == b"root"
        with pytest.raises(IOError) as e:
            sftp.stat("/host/share/f")
        assert e.value.errno == paramiko.sftp.SFTP_NO_SUCH_FILE
    finally:
        t.close()
        srv.stop()
        os.remove(f"/tmp/{name}")
    assert not any("\\\\host" in line or "\\\\tmp" in line for line in srv.lines()), srv.lines()
