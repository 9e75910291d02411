"""The benchmark's own checks and programs: the tap that counts a client's requests, the
comparison of a transferred tree with its source, the CPU floor program (seal_floor), the link
relay (link_relay) and the link settings. A fault in any gives wrong figures without failing a
run."""
import json
import os
import socket
import struct
import select
import signal
import subprocess
import sys
import threading

import paramiko
import pytest

BENCH = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                     "bench")
sys.path.insert(0, BENCH)

from common import MIB, BenchError  # noqa: E402
from conftest import WICKLITE_BIN  # noqa: E402
from procfs import _descendants_by_scan, descendants  # noqa: E402
from report import markdown, ratio_pairs, session_spread  # noqa: E402
from results import Row  # noqa: E402
from servers import RCLONE, RcloneServeServer  # noqa: E402
from results import Run  # noqa: E402
from settings import Link, parse_links, parse_pin  # noqa: E402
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


# The benchmark's programs live beside the build's wicklite, in bench/tools/.
TOOLS = os.path.join(os.path.dirname(WICKLITE_BIN), "bench", "tools") if WICKLITE_BIN else ""
SEAL_FLOOR, LINK_RELAY = os.path.join(TOOLS, "seal_floor"), os.path.join(TOOLS, "link_relay")
needs_tool = lambda path: pytest.mark.skipif(  # noqa: E731
    not os.access(path, os.X_OK), reason=f"{path or 'the bench tools'} not built (WICKLITE_BENCH)")


@pytest.mark.parametrize("text, links", [
    ("0", []),
    ("2:1000:256,30:200:64", [Link(2, 1000, 256), Link(30, 200, 64)]),
    (" 30:200 ", [Link(30, 200, 75)]),         # size: about three seconds at the rate
    ("0.5:10:1", [Link(0.5, 10, 1)]),
    ("30", None), ("30:0:5", None), ("-1:100", None), ("a:b", None), ("1:2:3:4", None),
])
def test_link_settings(text, links):
    if links is None:
        with pytest.raises(BenchError):
            parse_links(text)
    else:
        assert parse_links(text) == links


@pytest.mark.parametrize("text, cores", [
    ("", None), ("0", None), ("1", (0, 1)), ("11,12", (11, 12)), (" 3,3 ", (3, 3)),
    ("2", "error"), ("11,", "error"), ("a,b", "error"), ("1,2,3", "error"), ("-1,2", "error"),
])
def test_pin_settings(text, cores):
    if cores == "error":
        with pytest.raises(BenchError):
            parse_pin(text)
    else:
        assert parse_pin(text) == cores


def test_session_spread_takes_the_worst_run():
    run = lambda *ms: Run(sum(ms) / 1000, 0, 0, sessions=[x / 1000 for x in ms])  # noqa: E731
    median, worst_max, worst_ratio = session_spread(
        [run(20, 21, 22), run(20, 20, 20, 45, 20), Run(1.0, 0, 0)])  # the last timed no sessions
    assert median == pytest.approx(20) and worst_max == pytest.approx(45)
    assert worst_ratio == pytest.approx(45 / 20)
    assert session_spread([Run(1.0, 0, 0)]) is None


def test_descendants_from_the_children_lists_match_a_scan_of_every_process():
    # A tree two levels deep, with a child started from a second thread of its parent (the
    # children list of each thread names only the children that thread started).
    script = ("import subprocess, threading, time\n"
              "kids = [subprocess.Popen(['sleep', '30'])]\n"
              "t = threading.Thread(target=lambda: kids.append(subprocess.Popen("
              "['sh', '-c', 'sleep 30 & wait'])))\n"
              "t.start(); t.join(); print('ready', flush=True); time.sleep(30)\n")
    root = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, text=True)
    try:
        assert root.stdout.readline() == "ready\n"
        want = _descendants_by_scan(root.pid)
        for _ in range(100):  # the grandchild may not have been started yet
            if len(want) == 3:
                break
            threading.Event().wait(0.05)
            want = _descendants_by_scan(root.pid)
        assert len(want) == 3
        assert sorted(descendants(root.pid)) == sorted(want)
    finally:
        for pid in _descendants_by_scan(root.pid):
            os.kill(pid, signal.SIGKILL)
        root.kill()
        root.wait()
        root.stdout.close()


class Side:
    def __init__(self, name, label, peer=False):
        self.name, self.label, self.peer, self.describe = name, label, peer, label
        self.final_rss_kib, self.lifetime_peak_kib = None, 0


def test_tables_give_wicklites_ratio_to_a_peer_and_other_sides_their_own_to_a():
    sides = [Side("A", "OpenSSH"), Side("B", "wicklite"), Side("C", "rclone serve", peer=True),
             Side("D", "wicklite.exe (Wine)")]
    assert ratio_pairs(sides) == [("B", "A"), ("B", "C"), ("D", "A")]
    runs = {k: [Run(wall, cpu, 10240)] for k, wall, cpu in
            [("A", 2.0, 1.0), ("B", 1.0, 0.5), ("C", 4.0, 2.0), ("D", 8.0, 4.0)]}
    row = Row("ssh", "download", "aes128-gcm", 1 << 30, "MiB/s", True, runs)
    md = markdown(settings_stub(), {"cpu": "x", "cores": 1, "kernel": "k", "openssh": "o",
                                    "openssl": "s", "load_start": "0"}, "c", sides, [], None,
                  [row], None, None, None)
    assert "| B: wicklite | B/A | C: rclone serve | B/C | D: wicklite.exe (Wine) | D/A |" in md
    # 1 GiB in 2, 1, 4, 8 s; B twice A's speed and four times C's; D at a quarter of A's.
    assert "| 512 (512–512) | 1024 (1024–1024) | 2.00 | 256 (256–256) | 4.00 | 128 (128–128) | 0.25 |" in md
    # CPU: B uses half of A's and a quarter of C's.
    assert "| 1.00 s/GiB | 0.50 s/GiB | 0.50 | 2.00 s/GiB | 0.25 | 4.00 s/GiB | 4.00 |" in md


def settings_stub():
    import settings
    return settings.Settings(
        quick=True, size_mb=1024, reps=1, files=1, file_kb=4, ls_files=1, sessions=20,
        sftp_layer=False, inflight=False, micro=False, micro_filter="", b_kind="wicklite", a_bin="",
        wicklite_bin="", wicklite_args=[], wicklite_env=[], sftp_args=[], tools_dir="", build_dir="",
        tmp="/dev/shm", keep=False, out="", ciphers=[], workloads=[], clients=[], pin_cores=None,
        rclone_serve=True, wine=False, wine_exe="", floor=False, links=[])


@pytest.mark.skipif(not os.access(RCLONE, os.X_OK), reason="needs rclone")
def test_rclone_serve_sees_what_changed_behind_its_back_once_a_run_starts(tmp_path):
    # The benchmark removes what a run left in the served tree itself; rclone keeps directory
    # listings for minutes, so a run would see the last run's files (and fail its check).
    served = tmp_path / "served"
    served.mkdir()
    (served / "old.dat").write_bytes(b"x")
    server = RcloneServeServer(str(tmp_path), str(served), "C")

    def listing():
        t = paramiko.Transport(("127.0.0.1", server.login.port))
        try:
            t.connect(username=server.login.user, password=server.login.password)
            return sorted(paramiko.SFTPClient.from_transport(t).listdir("."))
        finally:
            t.close()

    try:
        assert listing() == ["old.dat"]
        (served / "old.dat").unlink()
        (served / "new.dat").write_bytes(b"y")
        server.before_run()
        assert listing() == ["new.dat"]
        assert server.cpu_ticks() >= 0 and server.memory_pids() == [server.pid]
    finally:
        server.stop()


CIPHERS = [("aes128-gcm@openssh.com", None), ("chacha20-poly1305@openssh.com", None),
           ("aes128-ctr", "hmac-sha2-256-etm@openssh.com")]


@needs_tool(SEAL_FLOOR)
@pytest.mark.parametrize("direction", ["download", "upload"])
@pytest.mark.parametrize("cipher, mac", CIPHERS)
def test_seal_floor_moves_every_record(tmp_path, direction, cipher, mac):
    src, out = tmp_path / "src.bin", tmp_path / "up.bin"
    data = os.urandom(MIB + 1000)              # a short last record
    src.write_bytes(data)
    argv = [SEAL_FLOOR, "--direction", direction, "--cipher", cipher, "--file", str(src)]
    argv += ["--mac", mac] if mac else []
    argv += ["--out", str(out)] if direction == "upload" else []
    r = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
    assert r.returncode == 0, r.stderr.decode()
    got = json.loads(r.stdout)
    assert got["ok"] and got["bytes"] == len(data)
    assert got["server_cpu"] >= 0 and got["peer_cpu"] >= 0
    if direction == "upload":
        assert out.read_bytes() == data


class Relay:
    """link_relay in front of a listening socket of the test's own."""

    def __init__(self, target_port, rtt_ms=1, mbit=1000):
        self.proc = subprocess.Popen([LINK_RELAY, "--target", str(target_port), "--rtt-ms",
                                      str(rtt_ms), "--rate-mbit", str(mbit)],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        ready, _, _ = select.select([self.proc.stdout], [], [], 10)
        line = self.proc.stdout.readline().decode() if ready else ""
        assert line.startswith("listening on "), line
        self.addr = ("127.0.0.1", int(line.split()[-1]))

    def stop(self):
        """SIGTERM; gives the exit code and what it printed."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            rc = self.proc.wait(timeout=10)
        finally:
            if self.proc.poll() is None:
                self.proc.kill()
                self.proc.wait()
        err = self.proc.stderr.read().decode()
        self.proc.stdout.close()
        self.proc.stderr.close()
        return rc, err


def _read_all(s):
    out = bytearray()
    while data := s.recv(65536):
        out += data
    return bytes(out)


@needs_tool(LINK_RELAY)
def test_link_relay_carries_both_directions_and_passes_on_a_half_close():
    # The target reads the client's bytes to their end, then answers with its own and closes:
    # the answer can only come once the client's half-close went through the relay.
    up, down = os.urandom(3 * MIB + 7), os.urandom(2 * MIB + 5)
    got = {}
    with socket.create_server(("127.0.0.1", 0)) as lst:
        def target():
            c, _ = lst.accept()
            with c:
                got["up"] = _read_all(c)
                c.sendall(down)
        t = threading.Thread(target=target, daemon=True)
        t.start()
        relay = Relay(lst.getsockname()[1])
        try:
            with socket.create_connection(relay.addr, timeout=30) as s:
                s.sendall(up)
                s.shutdown(socket.SHUT_WR)
                got["down"] = _read_all(s)
            t.join(timeout=30)
        finally:
            rc, err = relay.stop()
    assert got["up"] == up and got["down"] == down
    assert rc == 0
    assert f"carried {len(up)} bytes to the target, {len(down)} back" in err


def _echo(c):
    with c:
        c.sendall(_read_all(c))


def _send_then_read(s, data, into, i):
    w = threading.Thread(target=lambda: (s.sendall(data), s.shutdown(socket.SHUT_WR)))
    w.start()
    into[i] = _read_all(s)
    w.join()
    s.close()


@needs_tool(LINK_RELAY)
def test_link_relay_shares_the_link_between_connections():
    # Two connections at once through a slow link with a small queue: both arrive whole (the
    # queue's pause and resume works with more than one reader).
    with socket.create_server(("127.0.0.1", 0)) as lst:
        def target():
            for _ in range(2):
                c, _ = lst.accept()
                threading.Thread(target=_echo, args=(c,), daemon=True).start()
        threading.Thread(target=target, daemon=True).start()
        relay = Relay(lst.getsockname()[1], rtt_ms=4, mbit=50)
        try:
            payloads = [os.urandom(300 * 1024) for _ in range(2)]
            echoed = [None, None]
            ts = [threading.Thread(target=_send_then_read,
                                   args=(socket.create_connection(relay.addr, timeout=30),
                                         payloads[i], echoed, i))
                  for i in range(2)]
            for t in ts:
                t.start()
            for t in ts:
                t.join(timeout=60)
        finally:
            rc, _ = relay.stop()
    assert echoed == payloads and rc == 0


@needs_tool(LINK_RELAY)
def test_link_relay_closes_a_connection_whose_target_refuses():
    with socket.create_server(("127.0.0.1", 0)) as lst:
        port = lst.getsockname()[1]
    relay = Relay(port)   # nothing listens there any more
    try:
        with socket.create_connection(relay.addr, timeout=10) as s:
            assert _read_all(s) == b""
    finally:
        rc, err = relay.stop()
    assert rc == 0 and "connect to port" in err
