"""The SFTP subsystem as tools run it through OpenSSH's ssh (`ssh -s sftp`): the exit status that
ssh ends with, the end of the channel whichever way the session ends, and restic over it; each
beside OpenSSH's own server on the same steps where both should give the same outcome."""
import subprocess

import pytest

from conftest import WINDOWS
from server_util import PASSWORD, USER, Server
from sftp_wire_util import FXF_READ, FXP_INIT, FXP_OPEN, sftp_packet
from ssh_util import SSH_OPTS
import sshd_util

FXP_DATA = 103


class WickliteSide:
    name = "wicklite"

    def __init__(self, tmp_path):
        self.server = Server(tmp_path)
        self.dir = self.server.dir

    def ssh_args(self, *opts, source="127.0.0.1"):
        """ssh's command line with opts, up to the destination; the password through sshpass."""
        return ["sshpass", "-p", PASSWORD, "ssh", "-p", str(self.server.port), *SSH_OPTS, "-o", "LogLevel=ERROR",
                "-o", f"BindAddress={source}", *opts, f"{USER}@127.0.0.1"]

    def stop(self):
        self.server.stop()


class OpenSshSide:
    name = "openssh"

    def __init__(self, tmp_path):
        self.server = sshd_util.OpenSshServer(tmp_path)
        self.dir = self.server.dir

    def ssh_args(self, *opts, source="127.0.0.1"):
        args = self.server.ssh_args()
        return [*args[:-1], "-o", f"BindAddress={source}", *opts, args[-1]]

    def stop(self):
        self.server.stop()


SIDES = ["wicklite"] if WINDOWS or not sshd_util.available() else ["wicklite", "openssh"]


@pytest.fixture(params=SIDES)
def side(request, tmp_path):
    s = (WickliteSide if request.param == "wicklite" else OpenSshSide)(tmp_path)
    yield s
    s.stop()


def run_subsystem(side, stream, timeout=60):
    """`ssh -s sftp` with stream as its input; the completed process."""
    return subprocess.run([*side.ssh_args("-s"), "sftp"], input=stream, capture_output=True, timeout=timeout)


INIT = sftp_packet(FXP_INIT, None, 3)


@pytest.mark.parametrize("case, stream, status", [
    ("clean end", INIT, 0),
    ("malformed stream", INIT + sftp_packet(FXP_DATA, 1, b"x"), 1),
], ids=lambda v: v if isinstance(v, str) else "")
def test_exit_status(side, case, stream, status):
    if side.name == "openssh" and case == "malformed stream":
        pytest.skip("OpenSSH's sftp-server answers an unknown packet type and reads on")
    (side.dir / "a.txt").write_bytes(b"alpha")
    res = run_subsystem(side, stream)
    assert res.returncode == status, (case, res.stderr.decode())
    if side.name == "wicklite":
        # Requests read before the end of input are answered (OpenSSH's server drops them).
        if status == 0:
            assert res.stdout[4] == 2  # SSH_FXP_VERSION
        side.server.wait_line("127.0.0.1 disconnected*")
