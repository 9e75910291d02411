"""The one-client rule with real loopback addresses."""
import socket
import time

import paramiko
import pytest

REJECT = " connection rejected: Wickerlight! only allows 1 client at a time"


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
