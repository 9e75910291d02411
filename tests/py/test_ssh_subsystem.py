"""The SFTP subsystem as tools run it through OpenSSH's ssh (`ssh -s sftp`): the exit status that
ssh ends with, the end of the channel whichever way the session ends, sessions side by side
through one shared connection, and restic over it; each beside OpenSSH's own server on the same
steps where both should give the same outcome."""
import os
import shlex
import subprocess
import sys
import tempfile
import time

import pytest

from conftest import WINDOWS
from server_util import PASSWORD, USER, Server, make_file, same_file, sftp_round
from upload_child import UPLOAD_CHUNK, upload_chunk
from sftp_wire_util import FXF_READ, FXP_INIT, FXP_OPEN, sftp_packet
from ssh_util import SSH_OPTS
import sshd_util
from tree_util import tree_snapshot

HERE = os.path.dirname(os.path.abspath(__file__))
FXP_DATA = 103


class WickliteSide:
    name = "wicklite"
    destination = f"{USER}@127.0.0.1"

    def __init__(self, tmp_path):
        self.server = Server(tmp_path)
        self.dir = self.server.dir

    def ssh_args(self, *opts, source="127.0.0.1"):
        """ssh's command line with opts, up to the destination; the password through sshpass."""
        return ["sshpass", "-p", PASSWORD, "ssh", "-p", str(self.server.port), *SSH_OPTS, "-o", "LogLevel=ERROR",
                "-o", f"BindAddress={source}", *opts, self.destination]

    def stop(self):
        self.server.stop()


class OpenSshSide:
    name = "openssh"

    def __init__(self, tmp_path):
        self.server = sshd_util.OpenSshServer(tmp_path)
        self.dir = self.server.dir
        self.destination = self.server.ssh_args()[-1]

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


# However the stream ends, ssh returns: the server ends the channel, with exit status 0 when
# the stream ended (a handle left open or not, between packets or inside one: `printf '\n' |
# ssh -s sftp`), 1 after a malformed stream.
@pytest.mark.parametrize("stream, status, line", [
    pytest.param(INIT, 0, "disconnected", id="clean end"),
    pytest.param(INIT + sftp_packet(FXP_OPEN, 1, "a.txt", FXF_READ, 0), 0, "disconnected with error: unexpected EOF",
                 id="handle left open"),
    pytest.param(b"\n", 0, "disconnected with error: unexpected EOF", id="inside a packet"),
    pytest.param(INIT + sftp_packet(FXP_DATA, 1, b"x"), 1,
                 "disconnected with error: unhandled packet type: SSH_FXP_DATA", id="malformed stream"),
])
def test_exit_status(side, stream, status, line):
    if side.name == "openssh" and status == 1:
        pytest.skip("OpenSSH's sftp-server answers an unknown packet type and reads on")
    (side.dir / "a.txt").write_bytes(b"alpha")
    res = run_subsystem(side, stream)
    assert res.returncode == status, res.stderr.decode()
    if side.name == "wicklite":
        # Requests read before the end of input are answered (OpenSSH's server drops them).
        if status == 0 and stream != b"\n":
            assert res.stdout[4] == 2  # SSH_FXP_VERSION
        side.server.wait_line(f"127.0.0.1 {line}")


def test_client_killed_mid_upload(side):
    """The client of `ssh -s sftp` dies with a file open for writing: ssh sends the channel's EOF,
    the server closes the file and ends the channel, and ssh ends (with 0, as it does against
    OpenSSH's server); the connection is over and the next address is served."""
    chunks = 40
    ssh = subprocess.Popen([*side.ssh_args("-s"), "sftp"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE)
    child = subprocess.Popen([sys.executable, os.path.join(HERE, "ssh_upload_child.py"), str(chunks)], cwd=HERE,
                             stdin=ssh.stdout, stdout=ssh.stdin, stderr=subprocess.PIPE, text=True)
    ssh.stdin.close()
    ssh.stdout.close()
    try:
        acked = 0
        while acked < chunks * UPLOAD_CHUNK:
            got = child.stderr.readline()
            assert got, "the upload ended early"
            acked = int(got)
        child.kill()
        child.wait(20)
        assert ssh.wait(60) == 0, ssh.stderr.read().decode()
    finally:
        for p in (child, ssh):
            if p.poll() is None:
                p.kill()
                p.wait(20)
    assert (side.dir / "up.bin").read_bytes() == b"".join(upload_chunk(k) for k in range(chunks))
    if side.name == "wicklite":
        side.server.wait_line("127.0.0.1 disconnected with error: unexpected EOF")
        sftp_round(side.server, "127.0.0.3")


def test_two_sftp_through_one_shared_connection(side, tmp_path):
    """OpenSSH's connection sharing: two sftp at once through one ControlMaster connection. The
    first holds its session open (its batch input still open) while the second runs to its end."""
    ctl_dir = tempfile.mkdtemp(prefix="wl-ctl-")  # a socket path short enough for the system
    ctl = os.path.join(ctl_dir, "ctl")
    master = subprocess.Popen([*side.ssh_args("-N", "-o", "ControlMaster=yes", "-o", f"ControlPath={ctl}")],
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    sftp = ["sftp", "-q", "-o", f"ControlPath={ctl}", "-o", "ControlMaster=no", "-o", "LogLevel=ERROR", "-b", "-",
            side.destination]
    local = {name: make_file(tmp_path / name, 4 * 1024 * 1024, seed=i) for i, name in enumerate(("a.bin", "b.bin"))}
    first = None
    try:
        for _ in range(400):
            if os.path.exists(ctl) or master.poll() is not None:
                break
            time.sleep(0.05)
        assert os.path.exists(ctl), master.stderr.read().decode() if master.poll() is not None else "no socket"
        first = subprocess.Popen(sftp, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        first.stdin.write(f"put {local['a.bin']} a.bin\n".encode())
        first.stdin.flush()
        for _ in range(400):
            if (side.dir / "a.bin").exists() and (side.dir / "a.bin").stat().st_size == local["a.bin"].stat().st_size:
                break
            time.sleep(0.05)
        second = subprocess.run(sftp, input=f"put {local['b.bin']} b.bin\nget b.bin {tmp_path / 'back-b'}\n".encode(),
                                capture_output=True, timeout=60)
        assert second.returncode == 0, second.stderr.decode()
        assert first.poll() is None  # still in its session
        _, err = first.communicate(f"get a.bin {tmp_path / 'back-a'}\n".encode(), timeout=60)
        assert first.returncode == 0, err.decode()
    finally:
        if first is not None and first.poll() is None:
            first.kill()
            first.wait(20)
        # The master is asked to end (killing sshpass would leave its ssh behind).
        if master.poll() is None and os.path.exists(ctl):
            subprocess.run(["ssh", "-o", f"ControlPath={ctl}", "-O", "exit", side.destination], capture_output=True,
                           timeout=20)
        try:
            master.wait(20)
        except subprocess.TimeoutExpired:
            master.kill()
            master.wait(20)
        master.stderr.close()
        if os.path.exists(ctl):
            os.remove(ctl)
        os.rmdir(ctl_dir)
    for name, path in local.items():
        assert same_file(path, side.dir / name), name
        assert same_file(path, tmp_path / f"back-{name[0]}"), name
    if side.name == "wicklite":
        side.server.wait_line("127.0.0.1 disconnected", count=2)
        assert side.server.lines().count("127.0.0.1 connected") == 1


def test_restic_through_the_subsystem(side, tmp_path):
    """restic's sftp backend on `ssh -s sftp`: init, backup, check --read-data, restore; the
    restored tree is the backed-up one byte for byte."""
    src = tmp_path / "src"
    (src / "nested" / "deeper").mkdir(parents=True)
    make_file(src / "large.bin", 6 * 1024 * 1024 + 17, seed=5)
    make_file(src / "nested" / "small.txt", 1000, seed=6)
    (src / "nested" / "empty").write_bytes(b"")
    make_file(src / "nested" / "deeper" / "mid.bin", 300000, seed=7)
    env = {**os.environ, "RESTIC_PASSWORD": "restic-test", "RESTIC_CACHE_DIR": str(tmp_path / "cache")}
    command = shlex.join([*side.ssh_args("-s"), "sftp"])
    restic = ["restic", "-q", "-r", f"sftp:{side.destination}:repo", "-o", f"sftp.command={command}"]
    out = tmp_path / "restored"
    for step in (["init"], ["backup", str(src)], ["check", "--read-data"],
                 ["restore", "latest", "--target", str(out)]):
        res = subprocess.run([*restic, *step], env=env, capture_output=True, timeout=300)
        assert res.returncode == 0, (step, res.stderr.decode())
    assert tree_snapshot(out / src.relative_to(src.anchor)) == tree_snapshot(src)
    assert (side.dir / "repo" / "config").exists()
