"""The SFTP clients that drive the servers, one class per client program.

A client turns a workload's steps into its own script and a server's Login into its own
arguments, and gives the command to run (an Invocation). The runner times that command and
the workload checks what it left behind, so a new client is one class here.

Each client names the ciphers it runs with (`ciphers`): OpenSSH's sftp runs every cipher of
the settings, the others one cipher that they and both servers support, so that a client's
rows compare the servers on equal terms. `requests` says what the client asks for per
request and how many requests it keeps in flight, from its options and documentation.
"""
import dataclasses
import os
import shlex
import subprocess

from common import BenchError, run
from settings import CIPHERS

SFTP = "/usr/bin/sftp"
PSFTP = "/usr/bin/psftp"
PUTTYGEN = "/usr/bin/puttygen"
RCLONE = "/usr/bin/rclone"
PYTHON = "/usr/bin/python3"
PARAMIKO_SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "paramiko_client.py")

_BY_LABEL = {c.label: c for c in CIPHERS}


@dataclasses.dataclass(frozen=True)
class Invocation:
    argv: list[str]
    env: dict | None = None     # None: the benchmark's own environment


def _write(path, text, mode=0o600):
    with open(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, mode), "w") as f:
        f.write(text)
    return path


def host_key_sha256(login):
    """The server's ECDSA host key fingerprint ("SHA256:..."), for clients that check it."""
    keys = run(["ssh-keyscan", "-t", "ecdsa", "-p", str(login.port), login.host])
    out = subprocess.run(["ssh-keygen", "-l", "-E", "sha256", "-f", "-"], input=keys.encode(),
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout.decode()
    for word in out.split():
        if word.startswith("SHA256:"):
            return word
    raise BenchError(f"no host key from {login.host}:{login.port}")


class Client:
    label = ""
    name = ""                # the BENCH_CLIENTS name
    programs: tuple = ()
    requests = ""
    # The step kinds the client can run; a workload with any other step is skipped.
    OPS = frozenset({"pwd", "get", "put", "get-r", "put-r", "ls-l"})
    FIXED_CIPHER = "aes128-gcm"

    def ciphers(self, wanted):
        return [_BY_LABEL[self.FIXED_CIPHER]]

    VERSION = ()   # the command that prints the client's version on its first line

    def version(self):
        r = subprocess.run(self.VERSION, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        lines = r.stdout.decode(errors="replace").splitlines()
        return lines[0].strip() if lines else "unknown"

    def can_run(self, steps):
        return all(st.op in self.OPS for st in steps)

    def over_ssh(self, login, cipher, steps, workdir, tag):
        raise NotImplementedError

    def with_prefix(self, inv, prefix):
        """The invocation run under a command prefix (taskset for the pinned mode)."""
        return dataclasses.replace(inv, argv=list(prefix) + inv.argv) if prefix else inv


class OpenSshSftp(Client):
    """OpenSSH's `sftp -b`: one batch of commands in one session, a password through sshpass."""

    label = "OpenSSH sftp"
    name = "openssh"
    programs = (SFTP,)
    VERSION = ("ssh", "-V")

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
        self.requests = ("-B " + _opt(self.extra, "-B", "32768 (256 KiB to a server that "
                                      "announces limits@openssh.com, such as OpenSSH's)")
                         + ", -R " + _opt(self.extra, "-R", "64") + " in flight")

    def ciphers(self, wanted):
        return wanted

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
        return _write(path, "\n".join(self.LINES[st.op].format(remote=st.remote, local=st.local)
                                      for st in steps) + "\n")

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


class OpenSshSftpLargeReads(OpenSshSftp):
    """OpenSSH's sftp asking for 261,120 bytes per request (-B 261120), what it asks of a server
    that announces OpenSSH's limits, so that both servers get the same large requests; one
    cipher."""

    label = "OpenSSH sftp -B 261120"
    name = "openssh-large"
    OPS = ("get", "put")  # the request size matters for bulk transfers only

    def __init__(self, extra_args=()):
        super().__init__(["-B", "261120", *extra_args])

    def ciphers(self, wanted):
        return [_BY_LABEL[self.FIXED_CIPHER]]


def _opt(args, flag, default):
    return args[args.index(flag) + 1] if flag in args[:-1] else default


class PuttyPsftp(Client):
    """PuTTY's psftp in batch mode. The cipher comes from a saved session in a HOME of its
    own; the host key is given by fingerprint (-hostkey), a key file in PuTTY's format."""

    label = "PuTTY psftp"
    name = "psftp"
    programs = (PSFTP, PUTTYGEN)
    VERSION = (PSFTP, "-V")
    requests = ("32 KiB reads, up to 1 MiB of reads in flight (32 requests); uploads in "
                "4 KiB writes, up to 1 MiB in flight (256 requests)")
    LINES = {**OpenSshSftp.LINES, "ls-l": "ls {remote}"}
    # AES-GCM first: both servers offer aes128-gcm@openssh.com (wicklite has no aes256-gcm).
    SESSION = "Cipher=aesgcm,chacha20,aes,WARN,3des,des,blowfish,arcfour\n"

    def __init__(self):
        self._hostkeys = {}
        self._ppk = {}

    def _home(self, workdir):
        home = os.path.join(workdir, "psftp_home")
        sessions = os.path.join(home, ".putty", "sessions")
        os.makedirs(sessions, exist_ok=True)
        _write(os.path.join(sessions, "bench"), self.SESSION)
        return home

    def over_ssh(self, login, cipher, steps, workdir, tag):
        if login.port not in self._hostkeys:
            self._hostkeys[login.port] = host_key_sha256(login)
        argv = [PSFTP, "-load", "bench", "-batch", "-P", str(login.port), "-l", login.user,
                "-hostkey", self._hostkeys[login.port], "-noagent"]
        if login.password is not None:
            argv += ["-pwfile", _write(os.path.join(workdir, "psftp_pw"), login.password)]
        else:
            if login.key not in self._ppk:
                ppk = login.key + ".ppk"
                run([PUTTYGEN, login.key, "-O", "private", "-o", ppk])
                self._ppk[login.key] = ppk
            argv += ["-i", self._ppk[login.key]]
        batch = _write(os.path.join(workdir, f"psftp_batch_{tag}"),
                       "\n".join(self.LINES[st.op].format(remote=st.remote, local=st.local)
                                 for st in steps) + "\n")
        argv += ["-b", batch, login.host]
        return Invocation(argv, dict(os.environ, HOME=self._home(workdir)))


class Rclone(Client):
    """rclone with its sftp backend, from a configuration file in the run's directory (the
    password stored obscured, as `rclone obscure` gives it). One rclone command per step.

    No remote hash commands (the servers run none) and rclone's default parallelism: it opens
    several connections for a tree (--transfers 4, --checkers 8)."""

    label = "rclone"
    name = "rclone"
    programs = (RCLONE,)
    VERSION = (RCLONE, "version")
    requests = ("32 KiB requests (--sftp-chunk-size), 64 in flight per file "
                "(--sftp-concurrency); up to 4 files at once on their own connections")
    OPTIONS = []
    # Go's SSH package prefers aes128-gcm@openssh.com and rclone 1.60 cannot change that.
    CMDS = {
        "pwd": ["lsd", "{r}"],
        "get": ["copyto", "{r}{remote}", "{local}"],
        "put": ["copyto", "{local}", "{r}{remote}"],
        "get-r": ["copy", "{r}{remote}", "{local}"],
        "put-r": ["copy", "{local}", "{r}{remote}"],
        "ls-l": ["lsl", "{r}{remote}"],
    }

    def _config(self, login, workdir):
        lines = ["[bench]", "type = sftp", f"host = {login.host}", f"port = {login.port}",
                 f"user = {login.user}", "disable_hashcheck = true", "shell_type = none"]
        if login.password is not None:
            lines.append("pass = " + run([RCLONE, "obscure", login.password]).strip())
        else:
            lines.append(f"key_file = {login.key}")
        return _write(os.path.join(workdir, f"rclone_{login.port}.conf"), "\n".join(lines) + "\n")

    def over_ssh(self, login, cipher, steps, workdir, tag):
        conf = self._config(login, workdir)
        cmds = []
        for st in steps:
            words = [w.format(r="bench:", remote=st.remote, local=st.local)
                     for w in self.CMDS[st.op]]
            cmds.append(shlex.join([RCLONE, "--config", conf, "-q"] + self.OPTIONS + words))
        # Every step in one shell so that the run is timed as one.
        return Invocation(["/bin/sh", "-ec", " && ".join(cmds)],
                          dict(os.environ, RCLONE_CACHE_DIR=os.path.join(workdir, "rclone_cache")))


class RcloneLargeChunks(Rclone):
    """rclone with requests of 255 KiB (--sftp-chunk-size 255k), the size its documentation
    suggests for servers that take packets of 256 KiB, such as OpenSSH's."""

    label = "rclone --sftp-chunk-size 255k"
    name = "rclone-large"
    requests = ("255 KiB requests (--sftp-chunk-size 255k), 64 in flight per file "
                "(--sftp-concurrency); up to 4 files at once on their own connections")
    OPTIONS = ["--sftp-chunk-size", "255k"]
    OPS = ("get", "put")  # the chunk size matters for bulk transfers only


class Paramiko(Client):
    """paramiko's SFTPClient through bench/paramiko_client.py (get, put, a loop of them for
    trees, listdir_attr for listings)."""

    label = "paramiko"
    name = "paramiko"
    programs = (PYTHON,)
    VERSION = (PYTHON, "-c", "import paramiko; print('paramiko', paramiko.__version__)")
    requests = ("32 KiB requests; get prefetches the whole file (no cap on reads in flight), "
                "put pipelines every write (no cap)")
    FIXED_CIPHER = "aes128-ctr"   # paramiko 2.12 has neither AES-GCM nor ChaCha20

    def over_ssh(self, login, cipher, steps, workdir, tag):
        argv = [PYTHON, PARAMIKO_SCRIPT, "--host", login.host, "--port", str(login.port),
                "--user", login.user, "--cipher", cipher.name]
        if cipher.mac:
            argv += ["--mac", cipher.mac]
        env = None
        if login.password is not None:
            env = dict(os.environ, BENCH_PASSWORD=login.password)
        else:
            argv += ["--key", login.key]
        for st in steps:
            argv += [st.op, st.remote or "-", st.local or "-"]
        return Invocation(argv, env)


ALL = [OpenSshSftp, PuttyPsftp, Rclone, Paramiko]
# Clients set to large reads and writes: run only when named in BENCH_CLIENTS.
LARGE = [OpenSshSftpLargeReads, RcloneLargeChunks]


def make(names, sftp_args):
    out = []
    for cls in ALL + LARGE:
        if (not names and cls in ALL) or cls.name in names:
            out.append(cls(sftp_args) if issubclass(cls, OpenSshSftp) else cls())
    return out
