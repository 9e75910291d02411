"""The login grace time of the real program: a connection that never logs in is ended after
120 seconds, and another address is admitted then. It takes its two minutes once, in the
plain Linux build; the SSH layer's unit tests show the same with a grace time of a fraction of
a second, on Linux and under Wine."""
import socket
import time

import pytest

from conftest import WINDOWS
from proc_util import sanitized
from server_util import sftp_round

pytestmark = pytest.mark.skipif(WINDOWS or sanitized(), reason="two minutes of waiting, spent once: in the plain Linux build")

IDENT = b"SSH-2.0-Velorinth_Wickerlight\r\n"


def test_connection_not_logged_in_is_ended_after_120_seconds(server):
    idle = server.sock("127.0.0.2")
    idle.settimeout(200)
    try:
        assert idle.recv(64) == IDENT
        start = time.monotonic()
        # Meanwhile the connection holds the one-client slot.
        other = server.sock("127.0.0.3")
        try:
            assert other.recv(64) == b""
        except ConnectionResetError:
            pass
        finally:
            other.close()
        server.wait_line("127.0.0.3 connection rejected: Wickerlight! only allows 1 client at a time")
        # Ended by the server, without a message, once its two minutes have passed.
        try:
            assert idle.recv(64) == b""
        except ConnectionResetError:
            pass
        assert time.monotonic() - start > 110
        server.wait_line("127.0.0.2 failed to perform handshake: ssh: not logged in within 120 s")
    finally:
        idle.close()
    # Its address has left the client map: another address is served.
    sftp_round(server, "127.0.0.3")
    server.wait_line("127.0.0.3 disconnected")
    assert server.interrupt() == 0
    assert server.lines()[-6:-4] == ["Served client sessions: 1", "Failed client sessions: 1"]
