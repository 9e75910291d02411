"""Shared helpers for end-to-end tests: where the binaries are, free loopback ports, and a
running server for a test."""
import os
import socket

import pytest

WICKLITE_BIN = os.environ.get("WICKLITE_BIN", "")
TOOLS_DIR = os.environ.get("WICKLITE_TOOLS_DIR", "")
# The system the program under test is built for: "windows" when WICKLITE_BIN runs the Windows
# build under Wine (scripts/test-windows.sh), "linux" otherwise. What only one system has is
# checked by this (descriptor limits, /proc readings of the program's own resources).
TARGET = os.environ.get("WICKLITE_TARGET", "linux")
WINDOWS = TARGET == "windows"
# The Windows program itself (WICKLITE_BIN runs it under Wine).
WICKLITE_EXE = os.environ.get("WICKLITE_EXE", "")


def wine_server_pid():
    """The Wine server of the prefix the Windows program runs in. Under Wine the program's files
    and sockets are descriptors of this process, not of the program's own: it opens files and
    accepts connections for it. It runs in its server directory, named by the prefix's device
    and inode."""
    prefix = os.environ.get("WINEPREFIX") or os.path.join(
        os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache"), "wicklite", "wineprefix")
    st = os.stat(prefix)
    want = f"/server-{st.st_dev:x}-{st.st_ino:x}"
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                if os.readlink(f"/proc/{entry}/cwd").endswith(want):
                    return int(entry)
            except OSError:
                pass
    raise AssertionError(f"no Wine server for {prefix}")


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


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    """Keeps each phase's report on the test, so that fixtures can tell a failed test."""
    outcome = yield
    rep = outcome.get_result()
    setattr(item, "rep_" + rep.when, rep)


def call_failed(request):
    """Whether the test of this fixture request failed in its body."""
    rep = getattr(request.node, "rep_call", None)
    return rep is not None and rep.failed


@pytest.fixture
def server(tmp_path, request):
    """wicklite serve on a free loopback port with an empty served directory, stopped after
    the test; the console of a failed test is printed with its report. A test file that
    wants files in it overrides this with a fixture of the same name that takes this one."""
    from server_util import Server  # server_util takes its settings from this module
    s = Server(tmp_path)
    yield s
    s.stop()
    if call_failed(request):
        print("server console:", *s.lines(), sep="\n  ")
        print(s.stderr().decode(errors="replace")[-3000:])
