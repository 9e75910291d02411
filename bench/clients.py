"""The SFTP clients that drive the servers, one class per client program.

A client turns a workload's steps into its own script and a server's Login into its own
arguments, and gives the command to run (an Invocation). The runner times that command and
the workload checks what it left behind, so a new client is one class here.
"""
import dataclasses
import os
import shlex

SFTP = "/usr/bin/sftp"


@dataclasses.dataclass(frozen=True)
class Invocation:
    argv: list[str]
    env: dict | None = None     # None: the benchmark's own environment


class OpenSshSftp:
    """OpenSSH's `sftp -b`: one batch of commands in one session, a password through sshpass."""

    label = "OpenSSH sftp"
    programs = (SFTP,)

    # Both servers get the same key exchange and host key algorithm, so that the handshake
    # costs the same work on both sides (the client would otherwise pick a post-quantum hybrid
    # with sshd).
    COMMON = [
        "-F", "/dev/null",
        "-o", "StrictHostKeyChecking=no",
        "-o", "UserKnownHostsFile=/dev/null",
        "-o", "LogLevel=ERROR",
        "-o", "Compression=no",
        "-o", "KexAlgorithms=curve25519-sha256@libssh.org",
        "-o", "HostKeyAlgorithms=ecdsa-sha2-nistp256",
        "-o", "ConnectTimeout=20",
    ]

    def __init__(self, extra_args=()):
        self.extra = list(extra_args)   # BENCH_SFTP_ARGS, on every run

    # One batch line per step kind. Remote paths are relative: the servers start in the
    # served tree.
    LINES = {
        "pwd": "pwd",
        "get": "get {remote} {local}",
        "put": "put {local} {remote}",
        "get-r": "get -r {remote} {local}",
        "put-r": "put -r {local} {remote}",
        "ls-l": "ls -l {remote}",
    }

    def _batch(self, steps, path):
        with open(path, "w") as f:
            f.write("\n".join(self.LINES[st.op].format(remote=st.remote, local=st.local)
                              for st in steps) + "\n")
        return path

    @staticmethod
    def _login_args(login):
        if login.password is not None:
            # sftp -b turns BatchMode on, which forbids password prompts; ssh keeps the first
            # value it is given, so BatchMode=no must come before -b.
            return (["sshpass", "-e"],  # password from $SSHPASS, not from the command line
                    ["-o", "BatchMode=no", "-o", "PreferredAuthentications=password",
                     "-o", "PubkeyAuthentication=no", "-o", "NumberOfPasswordPrompts=1"],
                    dict(os.environ, SSHPASS=login.password))
        return ([], ["-i", login.key, "-o", "IdentitiesOnly=yes",
                     "-o", "PreferredAuthentications=publickey",
                     "-o", "PasswordAuthentication=no"], None)

    def over_ssh(self, login, cipher, steps, workdir, tag):
        prefix, opts, env = self._login_args(login)
        argv = prefix + [SFTP] + self.extra + self.COMMON + opts + ["-c", cipher.name]
        if cipher.mac:
            argv += ["-o", f"MACs={cipher.mac}"]
        batch = self._batch(steps, os.path.join(workdir, f"batch_{tag}"))
        argv += ["-P", str(login.port), "-b", batch, f"{login.user}@{login.host}"]
        return Invocation(argv, env)

    def over_pipes(self, server_argv, steps, workdir, tag):
        """`sftp -D`: the client starts the SFTP program itself and talks to it over pipes."""
        batch = self._batch(steps, os.path.join(workdir, f"batch_d_{tag}"))
        return Invocation([SFTP] + self.extra + ["-b", batch, "-D", shlex.join(server_argv)])
