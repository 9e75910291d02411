"""The served directory is the limit for every client path, with every form of --dir: on
Windows no element of a client path becomes a drive, a share, a device or a stream; elsewhere
the same texts are plain names inside the served directory. Links are followed only while
they stay inside, also after a client has moved them. Nothing outside it is read, written or
listed, and the operator's console is never a file."""
import ctypes
import os
import stat
import struct
import uuid

import paramiko
import pytest

from conftest import WINDOWS
from server_util import Server, wait_admitted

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


def outside_state(root):
    """What lies outside the served directory: every name under root but the served tree,
    with its mode and contents."""
    out = {}
    for dirpath, dirnames, filenames in os.walk(root):
        if os.path.basename(dirpath) == "served" and os.path.dirname(dirpath) == str(root):
            dirnames.clear()
            continue
        for name in dirnames + filenames:
            p = os.path.join(dirpath, name)
            st = os.lstat(p)
            out[p] = (st.st_mode, open(p, "rb").read() if stat.S_ISREG(st.st_mode) else None)
    return out


def test_links_are_followed_only_while_they_stay_inside(tmp_path):
    """Links the operator placed: those that stay inside work, those that lead out are
    refused; a link itself is listed and read as a link."""
    srv = Server(tmp_path)
    (tmp_path / "secret.txt").write_bytes(b"outside")
    (srv.dir / "docs").mkdir()
    (srv.dir / "docs" / "a.txt").write_bytes(b"inside")
    shapes = {"rel": "docs/a.txt", "reldir": "docs", "chain": "rel", "docs/back": "../docs/a.txt",
              "docs/self": "..", "absin": str(srv.dir / "docs" / "a.txt"), "docs/up": "../..",
              "absout": str(tmp_path / "secret.txt"), "outchain": "docs/up"}
    for link, target in shapes.items():
        os.symlink(target, srv.dir / link)
    inside = ["/rel", "/reldir/a.txt", "/chain", "/docs/back", "/docs/self/docs/a.txt", "/absin"]
    outside = ["/docs/up/secret.txt", "/absout", "/outchain/secret.txt"]
    before = outside_state(tmp_path)
    t, sftp = srv.sftp()
    sftp.get_channel().settimeout(60)
    try:
        for p in inside:
            with sftp.open(p) as f:
                assert f.read() == b"inside", p
        for p in outside:
            with pytest.raises(IOError):
                sftp.open(p).read()
            with pytest.raises(IOError):
                sftp.stat(p)
        with pytest.raises(IOError):
            sftp.listdir("/docs/up")
        # Wine reads no text of a link it did not make.
        if not WINDOWS:
            assert sftp.readlink("/docs/up") == "../.."
        assert sorted(sftp.listdir("/docs")) == ["a.txt", "back", "self", "up"]
    finally:
        t.close()
        srv.stop()
    assert outside_state(tmp_path) == before


def test_a_moved_link_leads_nowhere_outside(tmp_path):
    """S/a/b/up points at S and S/a/b/fl at S/secret.txt; once a client has moved b up one
    level, both point outside S: nothing there is read, made or changed through them."""
    srv = Server(tmp_path)
    (tmp_path / "secret.txt").write_bytes(b"outside")
    (srv.dir / "secret.txt").write_bytes(b"inside")
    (srv.dir / "a" / "b").mkdir(parents=True)
    os.symlink("../..", srv.dir / "a" / "b" / "up")
    os.symlink("../../secret.txt", srv.dir / "a" / "b" / "fl")
    before = outside_state(tmp_path)
    t, sftp = srv.sftp()
    sftp.get_channel().settimeout(60)
    try:
        with sftp.open("/a/b/up/secret.txt") as f:
            assert f.read() == b"inside"
        with sftp.open("/a/b/fl") as f:
            assert f.read() == b"inside"
        sftp.rename("/a/b", "/b")
        for p in ("/b/up/secret.txt", "/b/fl"):
            with pytest.raises(IOError):
                sftp.open(p).read()
        for p in ("/b/up/planted.txt", "/b/up/secret.txt", "/b/fl"):
            with pytest.raises(IOError):
                sftp.open(p, "w").write(b"planted")
        for change in (lambda p: sftp.chmod(p, 0o777), lambda p: sftp.utime(p, (1, 1)),
                       lambda p: sftp.truncate(p, 0)):
            for p in ("/b/up/secret.txt", "/b/fl"):
                with pytest.raises(IOError):
                    change(p)
        # Names beyond the link: removing or moving one acts outside (the link itself is a
        # name inside, that a client may remove or move).
        with pytest.raises(IOError):
            sftp.remove("/b/up/secret.txt")
        with pytest.raises(IOError):
            sftp.rename("/b/up/secret.txt", "/stolen.txt")
        for p in ("/b/up/made", "/b/up/made/deeper"):
            with pytest.raises(IOError):
                sftp.mkdir(p)
        with pytest.raises(IOError):
            sftp.listdir("/b/up")
        with pytest.raises(IOError):
            sftp.rename("/secret.txt", "/b/up/moved-out.txt")
        # A link itself is a name inside: removing it removes the link, never what it names
        # (Wine opens no link itself: there it is refused).
        try:
            sftp.remove("/b/fl")
        except IOError:
            assert WINDOWS
        # They move back and work again.
        sftp.rename("/b", "/a/b")
        with sftp.open("/a/b/up/secret.txt") as f:
            assert f.read() == b"inside"
    finally:
        t.close()
        srv.stop()
    assert outside_state(tmp_path) == before
    console = "\n".join(srv.lines())
    assert "a link leads outside the served directory" in console


@pytest.mark.skipif(WINDOWS, reason="named pipes in a folder")
def test_a_named_pipe_is_refused_at_once(tmp_path):
    """An open of a named pipe waits for nobody: refused at once to be read or written, the
    session goes on, and when the client leaves another address is served."""
    srv = Server(tmp_path)
    os.mkfifo(srv.dir / "p")
    try:
        t, sftp = srv.sftp()
        sftp.get_channel().settimeout(30)
        try:
            for mode in ("r", "w", "r+"):
                with pytest.raises(IOError) as e:
                    sftp.open("/p", mode)
                assert "not a regular file" in str(e.value) or "No such device" in str(e.value), e.value
            with pytest.raises(IOError):
                sftp.listdir("/p")
            assert stat.S_ISFIFO(sftp.stat("/p").st_mode)
            sftp.close()
        finally:
            t.close()
        srv.wait_line("127.0.0.1 disconnected")
        wait_admitted(srv, "127.0.0.2")
    finally:
        srv.stop()


@pytest.mark.skipif(WINDOWS, reason="only the write bit counts there")
def test_no_set_id_bits_from_a_client(tmp_path):
    """A client never makes a set-user-id or set-group-id program or directory, by path or
    through a handle; a directory keeps the sticky bit."""
    srv = Server(tmp_path)
    (srv.dir / "d").mkdir()
    t, sftp = srv.sftp()
    try:
        with sftp.open("/prog", "w") as f:
            f.write(b"#!/bin/sh\necho run\n")
            f.chmod(0o6755)
        assert stat.S_IMODE(os.stat(srv.dir / "prog").st_mode) == 0o755
        for mode, want in ((0o4755, 0o755), (0o2711, 0o711), (0o7777, 0o777)):
            sftp.chmod("/prog", mode)
            assert stat.S_IMODE(os.stat(srv.dir / "prog").st_mode) == want, oct(mode)
        sftp.chmod("/d", 0o3777)
        assert stat.S_IMODE(os.stat(srv.dir / "d").st_mode) == 0o1777
        assert sftp.stat("/prog").st_mode & 0o6000 == 0
    finally:
        t.close()
        srv.stop()


@pytest.mark.skipif(WINDOWS, reason="files have no numeric owner there")
def test_owners_are_not_handed_to_another_account(tmp_path):
    """As root the system would give a file to any account: only the file's own ids and the
    server's are applied, anything else is refused and changes nothing."""
    srv = Server(tmp_path)
    (srv.dir / "f.txt").write_bytes(b"data")
    st = os.stat(srv.dir / "f.txt")
    t, sftp = srv.sftp()
    try:
        for uid, gid in ((4321, 4321), (st.st_uid, 4321), (4321, os.getegid()), (0, 0) if os.geteuid() else (1, 1)):
            with pytest.raises(PermissionError):
                sftp.chown("/f.txt", uid, gid)
        now = os.stat(srv.dir / "f.txt")
        assert (now.st_uid, now.st_gid) == (st.st_uid, st.st_gid)
        sftp.chown("/f.txt", os.geteuid(), os.getegid())
        sftp.chown("/f.txt", st.st_uid, st.st_gid)
    finally:
        t.close()
        srv.stop()
    assert os.stat(srv.dir).st_uid == os.stat(tmp_path).st_uid


def test_the_served_directory_keeps_its_status(tmp_path):
    """Set-status of "/" is refused like removing or renaming it: mode, times and owner stay."""
    srv = Server(tmp_path)
    before = os.stat(srv.dir)
    t, sftp = srv.sftp()
    try:
        for change in (lambda: sftp.chmod("/", 0), lambda: sftp.chmod("/", 0o2777), lambda: sftp.utime("/", (1, 1)),
                       lambda: sftp.chown("/", 0, 0), lambda: sftp.chmod("/docs/..", 0o777)):
            with pytest.raises(IOError) as e:
                change()
            assert "the served directory cannot be changed" in str(e.value), e.value
        sftp.listdir("/")
    finally:
        t.close()
        srv.stop()
    now = os.stat(srv.dir)
    assert (now.st_mode, now.st_mtime, now.st_uid, now.st_gid) == (before.st_mode, before.st_mtime, before.st_uid,
                                                                    before.st_gid)


def test_status_texts_name_the_client_path(tmp_path):
    """A client is told its own path, never the operator's folders; the console keeps the
    server's path."""
    srv = Server(tmp_path)
    (srv.dir / "x").write_bytes(b"file")
    (srv.dir / "full").mkdir()
    (srv.dir / "full" / "inner").write_bytes(b"")
    t, sftp = srv.sftp()
    texts = {}
    try:
        for name, call in (("open", lambda: sftp.open("/nope.txt")), ("put", lambda: sftp.open("/no/x", "w")),
                           ("stat", lambda: sftp.stat("/missing")), ("remove", lambda: sftp.remove("/nope")),
                           ("rmdir", lambda: sftp.rmdir("/full")),
                           ("rename", lambda: sftp.rename("/gone", "/z")), ("mkdir", lambda: sftp.mkdir("/x/y")),
                           ("setstat", lambda: sftp.utime("/missing", (1, 1))),
                           ("readlink", lambda: sftp.readlink("/gone")), ("opendir", lambda: sftp.listdir("/x"))):
            with pytest.raises(IOError) as e:
                call()
            texts[name] = e.value.strerror or str(e.value)
    finally:
        t.close()
        srv.stop()
    for name, text in texts.items():
        assert str(tmp_path) not in text and "served" not in text, (name, text)
    assert texts["remove"].startswith("remove /nope: "), texts
    assert texts["rename"].startswith("rename /gone /z: "), texts
    assert texts["mkdir"].startswith("mkdir /x"), texts
    assert texts["open"].startswith("open /nope.txt: "), texts
    if not WINDOWS:
        assert texts["remove"] == "remove /nope: No such file or directory"
    console = "\n".join(srv.lines())
    assert "! Error: remove " + str(srv.dir if not WINDOWS else "") in console


def moves_in(directory, action):
    """The names moved from or to in directory while action runs (inotify, read after it)."""
    libc = ctypes.CDLL(None, use_errno=True)
    fd = libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
    assert fd >= 0
    try:
        assert libc.inotify_add_watch(fd, str(directory).encode(), 0x40 | 0x80) >= 0  # IN_MOVED_FROM, IN_MOVED_TO
        action()
        names = []
        try:
            data = os.read(fd, 65536)
        except BlockingIOError:
            data = b""
        at = 0
        while at < len(data):
            _, _, _, length = struct.unpack_from("iIII", data, at)
            names.append(data[at + 16:at + 16 + length].rstrip(b"\0").decode())
            at += 16 + length
        return names
    finally:
        os.close(fd)


@pytest.mark.skipif(not WINDOWS, reason="the delete of file systems without POSIX deletes (as under Wine)")
def test_deletes_where_the_system_only_marks_them(tmp_path):
    """A directory that is not empty is never moved away by a refused RMDIR; a file removed
    while it is held open waits under a hidden name that no listing shows and no path reaches."""
    srv = Server(tmp_path)
    (srv.dir / "full").mkdir()
    (srv.dir / "full" / "inner").write_bytes(b"x")
    (srv.dir / "held.txt").write_bytes(b"held")
    t, sftp = srv.sftp()
    try:
        def refused_rmdir():
            with pytest.raises(IOError):
                sftp.rmdir("/full")
        assert moves_in(srv.dir, refused_rmdir) == []
        assert (srv.dir / "full" / "inner").read_bytes() == b"x"
        with sftp.open("/held.txt") as held:
            sftp.remove("/held.txt")
            hidden = [n for n in os.listdir(srv.dir) if n.startswith(".wicklite-deleted-")]
            assert sorted(sftp.listdir("/")) == ["full"]
            for name in hidden:
                for call in (lambda: sftp.stat("/" + name), lambda: sftp.open("/" + name),
                             lambda: sftp.open("/" + name, "w"), lambda: sftp.remove("/" + name)):
                    with pytest.raises(IOError):
                        call()
            assert held.read() == b"held"
    finally:
        t.close()
        srv.stop()
