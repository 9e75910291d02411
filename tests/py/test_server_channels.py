"""Channel and request rules of the connection, seen through paramiko's low-level API."""
import hashlib
import threading
import time

import paramiko
import pytest
from paramiko.common import MSG_CHANNEL_DATA, MSG_CHANNEL_FAILURE, cMSG_CHANNEL_DATA, cMSG_CHANNEL_REQUEST
from paramiko.message import Message

from server_util import make_file, same_file


def test_channel_types_and_global_requests(server, caplog):
    t = server.transport()
    try:
        for kind, args in [("direct-tcpip", {"dest_addr": ("127.0.0.1", 22), "src_addr": ("127.0.0.1", 1)}),
                           ("Session", {}), ("x11", {"src_addr": ("127.0.0.1", 6000)})]:
            with pytest.raises(paramiko.ChannelException) as e:
                t.open_channel(kind, timeout=10, **args)
            assert e.value.code == 3, kind
        # paramiko logs the description the server sent, after the channel number.
        assert sum("open FAILED: unknown channel type:" in r.getMessage() for r in caplog.records) == 3
        assert t.global_request("no-such-request@example.com", wait=True) is None
        # The connection goes on: a session channel is still accepted.
        sftp = paramiko.SFTPClient.from_transport(t)
        assert sftp.listdir("/") == []
        sftp.close()
    finally:
        t.close()
    server.wait_line("127.0.0.1 disconnected")
    assert not [l for l in server.lines() if "channel" in l]


def test_requests_refused_while_sftp_runs(server, monkeypatch):
    failures = []
    got = threading.Event()

    def on_failure(chan, m):  # paramiko would close the channel; keep it to show SFTP still runs
        failures.append(chan.get_id())
        got.set()

    monkeypatch.setitem(paramiko.Transport._channel_handler_table, MSG_CHANNEL_FAILURE, on_failure)
    (server.dir / "a.txt").write_bytes(b"still served")
    t = server.transport()
    try:
        ch = t.open_session()
        ch.invoke_subsystem("sftp")
        sftp = paramiko.SFTPClient(ch)
        for kind, payload in [("exec", ["ls"]), ("shell", []), ("pty-req", ["xterm", 80, 24, 0, 0, b""]),
                              ("subsystem", ["SFTP"])]:
            got.clear()
            m = Message()
            m.add_byte(cMSG_CHANNEL_REQUEST)
            m.add_int(ch.remote_chanid)
            m.add_string(kind)
            m.add_boolean(True)
            for p in payload:
                m.add_int(p) if isinstance(p, int) else m.add_string(p)
            t._send_user_message(m)
            assert got.wait(10), kind
        assert len(failures) == 4
        with sftp.open("/a.txt") as f:
            assert f.read() == b"still served"
        sftp.close()
    finally:
        t.close()


def test_sessions_one_after_another_and_a_waiting_second(server):
    t = server.transport()
    try:
        first = paramiko.SFTPClient.from_transport(t)
        first.listdir("/")
        opened = {}
        waiter = threading.Thread(target=lambda: opened.update(ch=t.open_session(timeout=60)))
        waiter.start()
        waiter.join(1.0)
        assert waiter.is_alive(), "second session confirmed while the first runs"
        first.close()
        waiter.join(30)
        ch = opened["ch"]
        ch.invoke_subsystem("sftp")
        second = paramiko.SFTPClient(ch)
        second.mkdir("/made")
        second.close()
        server.wait_line("127.0.0.1 disconnected", count=2)
        assert (server.dir / "made").is_dir()
    finally:
        t.close()


def test_eof_with_a_handle_open(server):
    (server.dir / "a.txt").write_bytes(b"x" * 100)
    t = server.transport()
    try:
        ch = t.open_session()
        ch.invoke_subsystem("sftp")
        sftp = paramiko.SFTPClient(ch)
        f = sftp.open("/a.txt")
        ch.shutdown_write()
        # The server closes the file and ends the channel: exit status 0, then its close.
        assert ch.status_event.wait(20), "no exit status"
        assert ch.recv_exit_status() == 0
        server.wait_line("127.0.0.1 disconnected with error: unexpected EOF")
        for _ in range(200):
            if ch.closed:
                break
            time.sleep(0.05)
        assert ch.closed
        assert t.is_active()
        second = paramiko.SFTPClient.from_transport(t)
        assert second.listdir("/") == ["a.txt"]
        second.close()
        del f
    finally:
        t.close()


def test_small_window_and_packet_download(server, monkeypatch, tmp_path):
    make_file(server.dir / "big.bin", 10 * 1024 * 1024, seed=3)
    largest = [0]
    original = paramiko.Transport._channel_handler_table[MSG_CHANNEL_DATA]

    def on_data(chan, m):
        pos = m.packet.tell()
        largest[0] = max(largest[0], len(m.get_binary()))
        m.packet.seek(pos)
        original(chan, m)

    monkeypatch.setitem(paramiko.Transport._channel_handler_table, MSG_CHANNEL_DATA, on_data)
    t = server.transport(default_window_size=32768, default_max_packet_size=4096)
    try:
        sftp = paramiko.SFTPClient.from_transport(t)
        sftp.get("/big.bin", str(tmp_path / "big.bin"))
        sftp.close()
    finally:
        t.close()
    assert same_file(server.dir / "big.bin", tmp_path / "big.bin")
    assert 0 < largest[0] <= 4096


def test_oversized_data_drops_the_connection(server):
    t = server.transport("127.0.0.2")
    try:
        ch = t.open_session()
        ch.invoke_subsystem("sftp")
        m = Message()
        m.add_byte(cMSG_CHANNEL_DATA)
        m.add_int(ch.remote_chanid)
        m.add_string(b"x" * 32769)
        t._send_user_message(m)
        server.wait_line("127.0.0.2 disconnected")
        for _ in range(100):
            if not t.is_active():
                break
            time.sleep(0.1)
        assert not t.is_active()
    finally:
        t.close()
    # The handler has ended and counted the address down: another address is served.
    for _ in range(100):
        try:
            server.transport("127.0.0.3").close()
            break
        except paramiko.SSHException:
            time.sleep(0.1)
    else:
        raise AssertionError(server.lines())
