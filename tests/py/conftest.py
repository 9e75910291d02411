"""Shared helpers for end-to-end tests: where the binaries are, free loopback ports, and a
running server for a test."""
import os
import socket

import pytest

WICKLITE_BIN = os.environ.get("WICKLITE_BIN", "")
TOOLS_DIR = os.environ.get("WICKLITE_TOOLS_DIR", "")


def free_port(host="127.0.0.1"):
    """A TCP port that is free on host right now."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def tool(name):
    """Path of a test-only program built from tests/tools/<name>.cpp."""
    return os.path.join(TOOLS_DIR, name)


@pytest.fixture(scope="session")
def wicklite_bin():
    assert WICKLITE_BIN and os.path.exists(WICKLITE_BIN), "run through ctest (WICKLITE_BIN)"
    return WICKLITE_BIN


@pytest.fixture
def server(tmp_path):
    """wicklite serve on a free loopback port with an empty served directory, stopped after
    the test. A test file that wants files in it overrides this with a fixture of the same
    name that takes this one."""
    from server_util import Server  # server_util takes its settings from this module
    s = Server(tmp_path)
    yield s
    s.stop()
