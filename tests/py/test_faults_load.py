"""Faults and load against `wicklite serve`: clients killed mid-upload, a full file system, the
served directory taken away, a crowd of rejected addresses during a transfer, and a soak of
sequential sessions. WICKLITE_SOAK=<n> lengthens the soak (default 300 sessions, at least 30)."""
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import paramiko
import pytest

from conftest import WINDOWS
from proc_util import peak_memory_kib, reset_peak_memory, resources, sanitized, settled_resources
from rounds_util import Rounds
from server_util import Console, Server, make_file, same_file, sftp_round, wait_admitted
from sftp_wire_util import FXF_READ, FXP_DATA, FXP_OPEN, FXP_READ, handle_of, raw_sftp, read_sftp_packet, sftp_packet
from tree_util import seed_tree, tree_snapshot
from upload_child import UPLOAD_CHUNK, upload_chunk

HERE = os.path.dirname(os.path.abspath(__file__))
REJECT = " connection rejected: Wickerlight! only allows 1 client at a time"


@pytest.fixture
def server(server):
    seed_tree(server.dir)
    return server


# ---------------------------------------------------------------- a client killed mid-upload

@pytest.mark.parametrize("when", ["between-writes", "write-in-flight"])
def test_client_killed_during_upload(server, when):
    console = Console(server)
    others = tree_snapshot(server.dir)
    pause = 40 if when == "between-writes" else 0
    child = subprocess.Popen(
        [sys.executable, os.path.join(HERE, "upload_child.py"), str(server.port), "127.0.0.2", "4000", str(pause)],
        cwd=HERE, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline().strip() == "open"
        acked = 0
        while acked < 40 * UPLOAD_CHUNK:
            line = child.stdout.readline()
            assert line, "the upload ended early"
            acked = int(line)
        # With a pause, the 40th acknowledgement is the moment: that write has been answered
        # and the child sends no other before it is killed.
        child.send_signal(signal.SIGKILL)
        child.wait(20)
        # Acknowledgements printed before the kill but not read yet.
        for line in child.stdout.read().split():
            acked = max(acked, int(line))
    finally:
        if child.poll() is None:
            child.kill()
            child.wait(20)
    console.wait("127.0.0.2 disconnected with error: unexpected EOF")
    data = (server.dir / "up.bin").read_bytes()
    if pause:
        assert len(data) == acked
    else:
        # The write in flight at the kill may have been carried out without its answer arriving.
        assert len(data) in (acked, acked + UPLOAD_CHUNK)
    assert data == b"".join(upload_chunk(k) for k in range(len(data) // UPLOAD_CHUNK))
    os.remove(server.dir / "up.bin")
    assert tree_snapshot(server.dir) == others
    # The address was counted down: another one is admitted.
    sftp_round(server, "127.0.0.3")


# ---------------------------------------------------------------- a full file system

def can_mount_tmpfs():
    d = tempfile.mkdtemp()
    try:
        r = subprocess.run(["unshare", "-m", "--propagation", "private", "mount", "-t", "tmpfs", "-o", "size=64k",
                            "tmpfs", d], capture_output=True, timeout=20)
        return r.returncode == 0
    except (OSError, subprocess.SubprocessError):
        return False
    finally:
        os.rmdir(d)


@pytest.mark.parametrize("limit", ["tmpfs", "file-size"])
def test_full_file_system(tmp_path, limit):
    served = tmp_path / "served"
    if limit == "tmpfs":
        if WINDOWS:
            pytest.skip("under Wine the program's files are opened by the Wine server, outside a mount "
                        "private to the program: the file-size case gives it the full disk instead")
        if not can_mount_tmpfs():
            pytest.skip("no tmpfs mount here (needs mount rights)")
        # A 1 MiB file system of the server's own, gone with its process.
        prefix = ["unshare", "-m", "--propagation", "private", "sh", "-c",
                  'mount -t tmpfs -o size=1m tmpfs "$0" && exec "$@"', str(served)]
    else:
        prefix = ["prlimit", "--fsize=1048576:1048576"]
        if WINDOWS:
            # Windows has no file-size limit, so the program does not ignore the signal of one:
            # ignored here and inherited, the limit only makes writes fail as on a full disk.
            prefix += ["sh", "-c", 'trap "" XFSZ; exec "$@"', "sh"]
    s = Server(tmp_path, prefix=prefix)
    try:
        view = Path(f"/proc/{s.proc.pid}/root{served}") if limit == "tmpfs" else served
        seed_tree(view)
        before = tree_snapshot(view)
        console = Console(s)
        t, sftp = s.sftp()
        try:
            block = os.urandom(32768)
            written = 0
            with pytest.raises(IOError) as err:
                with sftp.open("/big.bin", "wb", bufsize=0) as f:
                    for _ in range(128):  # 4 MiB, far beyond the room there is
                        f.write(block)
                        written += len(block)
            assert 0 < written <= 1048576
            print(f"{limit}: WRITE refused after {written} bytes: {err.value}")
            # The session goes on; the partial file holds only whole answered writes.
            partial = sftp.stat("/big.bin").st_size
            assert written <= partial <= written + len(block)
            with sftp.open("/docs/a.txt") as f:
                assert f.read() == b"alpha\n" * 100
            sftp.remove("/big.bin")
            with sftp.open("/small.bin", "wb") as f:
                f.write(b"fits")
            assert sftp.open("/small.bin").read() == b"fits"
            sftp.remove("/small.bin")
            sftp.close()
        finally:
            t.close()
        assert s.proc.poll() is None, s.stderr()
        console.wait("127.0.0.1 disconnected")
        assert tree_snapshot(view) == before
        sftp_round(s, "127.0.0.2", size=1000)
    finally:
        s.stop()


# ---------------------------------------------------------------- the served directory taken away

def test_served_directory_removed_during_a_session(server):
    t, sftp = server.sftp()
    try:
        assert "docs" in sftp.listdir("/")
        shutil.rmtree(server.dir)
        with pytest.raises(FileNotFoundError):
            sftp.listdir("/")
        with pytest.raises(FileNotFoundError):
            sftp.stat("/docs/a.txt")
        with pytest.raises(FileNotFoundError):
            sftp.open("/docs/a.txt")
        with pytest.raises(FileNotFoundError):
            sftp.open("/docs/new.txt", "wb")
        with pytest.raises(FileNotFoundError):
            sftp.remove("/keep.bin")
        with pytest.raises(IOError):
            sftp.rename("/keep.bin", "/k2")
        # Back again: the same session serves it.
        server.dir.mkdir()
        (server.dir / "back.txt").write_bytes(b"back")
        assert sftp.listdir("/") == ["back.txt"]
        with sftp.open("/back.txt") as f:
            assert f.read() == b"back"
        sftp.close()
    finally:
        t.close()
    assert server.proc.poll() is None
    server.wait_line("127.0.0.1 disconnected")
    # The handler goes on after that line; another address is admitted once it has ended.
    wait_admitted(server, "127.0.0.2")
    assert not [l for l in server.lines() if "Recovered" in l]


def test_served_directory_made_unreadable_during_a_session():
    # Permission bits bind only a user other than root: run the server as "nobody" when root.
    # Under Wine the Wine server opens the program's files: scripts/test-windows.sh starts it
    # without root's right to pass permission bits. Windows words the refusal its own way, and
    # under Wine a directory that cannot be opened has no attributes either, so what checks the
    # kind first (a listing) finds no directory there.
    base = Path(tempfile.mkdtemp(prefix="wl-perm-"))

    def refused(err):
        text = str(err.value).lower()
        return "access denied" in text or "not found" in text if WINDOWS else "permission denied" in text
    try:
        prefix = []
        if os.geteuid() == 0 and not WINDOWS:
            if not shutil.which("setpriv"):
                pytest.skip("root without setpriv: permission bits would not apply")
            prefix = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
            os.chmod(base, 0o755)
        s = Server(base, prefix=prefix)
        try:
            seed_tree(s.dir)
            if os.geteuid() == 0 and not WINDOWS:
                for dirpath, dirnames, filenames in os.walk(s.dir):
                    for name in [dirpath] + [os.path.join(dirpath, n) for n in dirnames + filenames]:
                        os.chown(name, 65534, 65534)
            t, sftp = s.sftp()
            try:
                assert sorted(sftp.listdir("/")) == ["docs", "empty", "keep.bin"]
                os.chmod(s.dir, 0o000)
                for op in (lambda: sftp.listdir("/"), lambda: sftp.stat("/docs"), lambda: sftp.open("/keep.bin"),
                           lambda: sftp.open("/new.bin", "wb"), lambda: sftp.mkdir("/newdir"),
                           lambda: sftp.remove("/keep.bin")):
                    with pytest.raises(OSError) as err:
                        op()
                    assert refused(err), err.value
                os.chmod(s.dir / "docs", 0o000)
                os.chmod(s.dir, 0o755)
                for op in (lambda: sftp.listdir("/docs"), lambda: sftp.open("/docs/a.txt")):
                    with pytest.raises(OSError) as err:
                        op()
                    assert refused(err), err.value
                os.chmod(s.dir / "docs", 0o755)
                with sftp.open("/docs/a.txt") as f:
                    assert f.read() == b"alpha\n" * 100
                sftp.close()
            finally:
                t.close()
            s.wait_line("127.0.0.1 disconnected")
            assert s.proc.poll() is None
        finally:
            s.stop()
    finally:
        for dirpath, dirnames, _ in os.walk(base):
            for d in dirnames:
                os.chmod(os.path.join(dirpath, d), 0o755)
        shutil.rmtree(base, ignore_errors=True)


# ---------------------------------------------------------------- rejected addresses during a transfer

def test_thousand_rejected_connections_during_a_transfer(server, tmp_path):
    pid = server.proc.pid
    console = Console(server)
    src = make_file(tmp_path / "src.bin", 3 * 1024 * 1024, seed=9)
    t, sftp = server.sftp("127.0.0.2")

    def transfer():
        sftp.put(str(src), "/moving.bin")
        sftp.get("/moving.bin", str(tmp_path / "back.bin"))
        assert same_file(src, tmp_path / "back.bin"), "content differs"

    # Resources are read with the transfer held between two rounds, where it has no file open
    # on either side: both readings see the listener, the session and nothing else.
    mover = Rounds(transfer)
    try:
        mover.pause(rounds=1)
        before = resources(pid)
        mover.resume()
        rejected = 0
        for i in range(1000):
            source = f"127.0.0.{3 + i % 200}"
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.settimeout(20)
            try:
                s.bind((source, 0))
                s.connect(("127.0.0.1", server.port))
                try:
                    got = s.recv(64)
                except ConnectionResetError:
                    got = b""
                assert got == b"", f"{source} was served"
                rejected += 1
            finally:
                s.close()
        deadline = time.monotonic() + 30
        while sum(REJECT in l for l in console.new_lines()) < 1000 and time.monotonic() < deadline:
            time.sleep(0.05)
        mover.pause()
        # The server logs a rejection before it closes the socket: the last ones may still be open.
        after = settled_resources(pid, want_fds=before["fds"], want_threads=before["threads"])
        done = mover.done
    finally:
        mover.stop()
    sftp.close()
    t.close()
    assert not mover.failures, mover.failures
    assert rejected == 1000 and sum(REJECT in l for l in console.new_lines()) == 1000
    print(f"1000 rejections during transfer rounds 2 to {done}: before {before}, after {after}")
    assert (after["fds"], after["threads"]) == (before["fds"], before["threads"])
    assert sanitized() or after["rss_kib"] < before["rss_kib"] + 8 * 1024


# ---------------------------------------------------------------- sessions side by side

def test_ten_sessions_with_large_reads_in_flight(server):
    """Ten sessions of one connection, each with 64 READs of the largest length in flight (160 MiB
    asked for) while the client takes nothing until every window is full: the replies each
    session holds stay within its bound, so the server as a whole holds about ten times one
    session's share, and every reply arrives in order once the client reads."""
    read_len, reads, sessions = 261120, 64, 10
    make_file(server.dir / "big.bin", reads * read_len, seed=9)
    pid = server.proc.pid
    t = server.transport()
    try:
        chans = [raw_sftp(t) for _ in range(sessions)]
        handles = []
        for ch in chans:
            ch.sendall(sftp_packet(FXP_OPEN, 1, "/big.bin", FXF_READ, 0))
            handles.append(handle_of(*read_sftp_packet(ch)))
        base = resources(pid)
        reset_peak_memory(pid)
        for ch, h in zip(chans, handles):
            ch.sendall(b"".join(sftp_packet(FXP_READ, 100 + i, h, ("q", i * read_len), read_len) for i in range(reads)))
        # The window a channel offers is used up by what waits unread and what was taken since
        # the last adjustment; then the server can send that session nothing more.
        for _ in range(600):
            if all(len(ch.in_buffer) + ch.in_window_sofar >= ch.in_window_size for ch in chans):
                break
            time.sleep(0.05)
        else:
            raise AssertionError([len(ch.in_buffer) for ch in chans])
        for ch in chans:
            for i in range(reads):
                kind, body = read_sftp_packet(ch)
                assert kind == FXP_DATA and body[:4] == (100 + i).to_bytes(4, "big"), (kind, i)
                assert int.from_bytes(body[4:8], "big") == read_len
        peak = peak_memory_kib(pid) - base["rss_kib"]
        print(f"{sessions} sessions x {reads} reads of {read_len}: peak {peak} KiB above {base['rss_kib']} KiB")
        # One session's share is its 4 MiB of waiting replies, the channel's window in flight and
        # the buffers it keeps for reuse: about 6 MiB here.
        assert sanitized() or peak < sessions * 8 * 1024, peak
    finally:
        t.close()


# ---------------------------------------------------------------- soak

def soak_session(server, payload, i):
    t, sftp = server.sftp()
    try:
        name = f"/soak{i % 3}.bin"
        with sftp.open(name, "wb") as f:
            f.write(payload)
        with sftp.open(name, "rb") as f:
            assert f.read() == payload
        sftp.listdir("/")
        sftp.close()
    finally:
        t.close()


def failed_login(server):
    with pytest.raises(paramiko.AuthenticationException):
        server.transport(password="wrong").close()


# Resident memory may grow by this much per session once the heap has reached its working size
# (KiB). On Linux the figure stays flat (within 0.2 KiB a session over 200 sessions). The
# Windows program under Wine grows by 1 to 4 KiB a session with file transfers (not with
# listings or failed logins alone) for several hundred sessions, in steps of about 140 KiB that
# Wine's heap takes from the system, and then stays flat: in a run of 2,500 sessions it grew by
# 1.1 MiB between sessions 100 and 1,300 and by 20 KiB from there to the end. The faults this
# guards against cost more: a lock made per session on Windows kept about 30 KiB, and the
# allowance is about as tight as the earlier check was on Linux (2 MiB over 290 sessions).
GROWTH_ALLOWANCE_KIB = 8


def idle_rss(server, idle):
    """Resident memory (KiB) at a moment comparable to every other: no connection left, the
    descriptors and threads back to the listener's own."""
    r = settled_resources(server.proc.pid, want_fds=idle["fds"], want_threads=idle["threads"])
    assert (r["fds"], r["threads"]) == (idle["fds"], idle["threads"]), (r, idle)
    return r["rss_kib"]


def test_soak_sequential_sessions_and_failed_logins(server):
    total = max(30, int(os.environ.get("WICKLITE_SOAK", "300")))
    # Before the first connection: the listener alone. Each reading below waits for these
    # figures, i.e. for every connection to have ended.
    idle = resources(server.proc.pid)
    payload = os.urandom(100000)
    console = Console(server)
    # The first third lets the heap reach the size that the sessions need; from then on a
    # reading at rest after every tenth session, and the growth is the slope of the line
    # through them (KiB a session), which a step of the heap in one reading moves little.
    warmup = total // 3
    readings = []
    logins = 0
    started = time.monotonic()
    for i in range(total):
        soak_session(server, payload, i)
        if i % 3 == 0:
            failed_login(server)
            logins += 1
        if i + 1 >= warmup and (i + 1) % 10 == 0:
            readings.append((i + 1, idle_rss(server, idle)))
    server.wait_line("127.0.0.1 disconnected", count=total)
    server.wait_line("127.0.0.1 failed to perform handshake: *", count=logins)
    assert server.proc.poll() is None
    slope = statistics.linear_regression([n for n, _ in readings], [kib for _, kib in readings]).slope
    print(f"soak: {total} sessions and {logins} failed logins in {time.monotonic() - started:.0f} s; "
          f"idle: {idle}; at rest after session n (n, KiB): {readings}; {slope:.2f} KiB a session")
    assert sanitized() or slope < GROWTH_ALLOWANCE_KIB, \
        f"resident memory grew {slope:.1f} KiB a session from session {warmup} to {total}: {readings}"
    # Every connection's handler, and so every line it logs, has ended before another
    # address is admitted.
    wait_admitted(server, "127.0.0.2")
    assert not [l for l in console.new_lines() if "Recovered" in l]
