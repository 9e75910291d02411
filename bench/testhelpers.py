"""The end-to-end tests' helpers (tests/py) that the benchmark shares.

This is the one module that puts tests/py on the import path, so that a helper moved there
is a change here only. Used: `conftest.free_port`, `server_util.Server` (wicklite serve on a
free loopback port, its console lines collected, Ctrl+C through `interrupt()`),
`server_util.same_file` and `sshd_util.write_config` (the reference sshd's configuration).
The first two read WICKLITE_BIN from the environment, as bench/run.sh sets it.
"""
import os
import sys

_TESTS_PY = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests", "py")
if _TESTS_PY not in sys.path:
    sys.path.insert(0, _TESTS_PY)

from conftest import free_port  # noqa: E402
from server_util import PASSWORD, USER, Server as WickliteServe, same_file  # noqa: E402
from sshd_util import write_config as write_sshd_config  # noqa: E402

__all__ = ["free_port", "PASSWORD", "USER", "WickliteServe", "same_file", "write_sshd_config"]
