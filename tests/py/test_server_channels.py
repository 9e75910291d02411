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


def sftp_client(t):
    """An SFTP client on a new session channel of t; fails when the channel is not confirmed."""
    ch = t.open_session(timeout=30)
    ch.invoke_subsystem("sftp")
    return paramiko.SFTPClient(ch)


def test_two_sftp_clients_on_one_transport_at_once(server, tmp_path):
    """Two SFTP clients of one connection transfer at the same time: both hold their upload open
    before either writes, then each writes and reads its file back."""
    size = 8 * 1024 * 1024
    sources = {name: make_file(tmp_path / name, size, seed=i) for i, name in enumerate(("a.bin", "b.bin"))}
    t = server.transport()
    try:
        clients = [sftp_client(t) for _ in sources]
        both_open = threading.Barrier(len(clients), timeout=30)
        errors = []

        def transfer(sftp, name):
            try:
                with sftp.open(f"/{name}", "wb") as f:
                    both_open.wait()
                    f.set_pipelined(True)
                    with open(sources[name], "rb") as src:
                        while chunk := src.read(32768):
                            f.write(chunk)
                sftp.get(f"/{name}", str(tmp_path / f"back-{name}"))
            except Exception as e:  # reported by the test's thread
                errors.append(e)
                both_open.abort()

        threads = [threading.Thread(target=transfer, args=(c, n)) for c, n in zip(clients, sources)]
        for th in threads:
            th.start()
        for th in threads:
            th.join(120)
        assert not errors, errors
        assert not any(th.is_alive() for th in threads)
        for name, path in sources.items():
            assert same_file(path, server.dir / name), name
            assert same_file(path, tmp_path / f"back-{name}"), name
        for c in clients:
            c.close()
        server.wait_line("127.0.0.1 disconnected", count=2)
    finally:
        t.close()


def test_the_eleventh_session_is_refused_at_once(server, caplog):
    t = server.transport()
    try:
        clients = [sftp_client(t) for _ in range(10)]
        with pytest.raises(paramiko.ChannelException) as e:
            t.open_session(timeout=30)
        assert e.value.code == 4  # resource shortage
        # paramiko logs the description the server sent, after the channel number.
        assert any("open FAILED: too many open sessions:" in r.getMessage() for r in caplog.records)
        for i, c in enumerate(clients):
            c.mkdir(f"/s{i}")
        assert sorted(clients[0].listdir("/")) == sorted(f"s{i}" for i in range(10))
        # Once a session's channel is over, its place is free again (the server's side of the
        # channel ends a moment after the client's close: until then it is refused like the
        # eleventh).
        clients.pop().close()
        server.wait_line("127.0.0.1 disconnected")
        for _ in range(200):
            try:
                clients.append(sftp_client(t))
                break
            except paramiko.ChannelException as refused:
                assert refused.code == 4
                time.sleep(0.05)
        assert len(clients) == 10
        assert len(clients[-1].listdir("/")) == 10
        for c in clients:
            c.close()
        server.wait_line("127.0.0.1 disconnected", count=11)
    finally:
        t.close()
    assert not [l for l in server.lines() if "error" in l or "rejected" in l], server.lines()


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
