"""The one-client rule with real loopback addresses."""
import socket
import time

import paramiko
import pytest

from proc_util import resources, sanitized
from conftest import WINDOWS

IDENT = b"SSH-2.0-Velorinth_Wickerlight\r\n"
REJECT = " connection rejected: Wickerlight! only allows 1 client at a time"
NOT_LOGGED_IN = " connection rejected: 10 connections have not logged in yet"
# Lines for connections turned away are paced like failed accepts: pauses doubling from 5 ms
# to one second, eight of them below a second (1.3 s in all), then one a second.
RAMP = 8


def identification(server, source):
    """The first bytes the server sends to a fresh connection from source (b"" when closed)."""
    s = server.sock(source)
    try:
        s.settimeout(10)
        return s.recv(64)
    except ConnectionResetError:
        return b""
    finally:
        s.close()


def idle_connections(server, source, n):
    """n connections from source that have had the server's identification and send nothing."""
    held = []
    for _ in range(n):
        held.append(server.sock(source))
        assert held[-1].recv(64) == IDENT
    return held


def test_one_client_address_at_a_time(server):
    holder = server.transport("127.0.0.2")
    extra = []
    try:
        # Another address sees the connection closed without a single byte.
        assert identification(server, "127.0.0.3") == b""
        server.wait_line("127.0.0.3" + REJECT)
        assert holder.is_active()

        # The client's own address is welcome on further connections, and they may end any way.
        second = server.transport("127.0.0.2")
        extra.append(second)
        with pytest.raises(paramiko.AuthenticationException):
            server.transport("127.0.0.2", password="wrong")
        server.wait_line("127.0.0.2 failed to perform handshake: *")
        server.connect_and_leave("127.0.0.2")
        server.wait_line("127.0.0.2 failed to perform handshake: EOF")
        assert identification(server, "127.0.0.3") == b""
        server.wait_line("127.0.0.3" + REJECT, count=2)

        second.close()
        holder.close()
        # Once every connection of 127.0.0.2 has ended, 127.0.0.3 becomes the client.
        for _ in range(100):
            if identification(server, "127.0.0.3").startswith(b"SSH-2.0-Velorinth_Wickerlight\r\n"):
                break
            time.sleep(0.1)
        else:
            raise AssertionError(server.lines())
        t = server.transport("127.0.0.3")
        extra.append(t)
        assert identification(server, "127.0.0.2") == b""
        server.wait_line("127.0.0.2" + REJECT)
    finally:
        holder.close()
        for t in extra:
            t.close()


def test_eleventh_connection_not_logged_in_is_closed_at_once(server):
    held = idle_connections(server, "127.0.0.2", 10)
    logged_in = []
    try:
        assert identification(server, "127.0.0.2") == b""
        server.wait_line("127.0.0.2" + NOT_LOGGED_IN)
        # A place comes free when a handshake ends, whichever way; a login takes a place only
        # until it has succeeded, so one free place lets one login after another through.
        held.pop().close()
        server.wait_line("127.0.0.2 failed to perform handshake: EOF")
        for _ in range(3):
            logged_in.append(server.transport("127.0.0.2"))
        assert identification(server, "127.0.0.2") == IDENT
        assert all(t.is_active() for t in logged_in)
    finally:
        for s in held:
            s.close()
        for t in logged_in:
            t.close()


def test_memory_bounded_with_300_connections_not_logged_in(server):
    pid = server.proc.pid
    server.connect_and_leave("127.0.0.2")  # what a first connection allocates once
    server.wait_line("127.0.0.2 failed to perform handshake: EOF")
    before = resources(pid)
    started = time.monotonic()
    held, served = [], 0
    try:
        for _ in range(300):
            s = server.sock("127.0.0.2")
            held.append(s)
            try:
                served += s.recv(64) == IDENT
            except ConnectionResetError:
                pass
        assert served == 10
        server.wait_line("127.0.0.2" + NOT_LOGGED_IN + "*")
        after = resources(pid)
        elapsed = time.monotonic() - started
        # Ten connections in their handshakes, and nothing of the 290 turned away (without the
        # bound, 300 idle connections held 100 MiB, under Wine 390 MiB). On Linux each of the
        # ten holds a few pages (it was 340 KiB with its input buffer written through at the
        # start); under Wine a thread alone costs about 1 MiB.
        grown = after["rss_kib"] - before["rss_kib"]
        assert sanitized() or grown < (16 * 1024 if WINDOWS else 1024), (before, after)
        assert after["threads"] <= before["threads"] + 10, (before, after)
        lines = [l for l in server.lines() if l.startswith("127.0.0.2" + NOT_LOGGED_IN)]
        assert 1 <= len(lines) <= RAMP + int(elapsed) + 1, (elapsed, lines)
    finally:
        for s in held:
            s.close()
