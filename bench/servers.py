"""The sides under test: OpenSSH's sshd + sftp-server, wicklite and `rclone serve sftp` (and
the Windows build under Wine), on loopback ports with throwaway keys, started in the background and stopped by their process ids; and the two SFTP
programs that `sftp -D` runs over pipes.

A server tells a client how to log in (a Login); turning that into arguments is the client's
job (clients.py), so that a new client needs no change here.
"""
import dataclasses
import os
import pwd
import signal
import socket
import subprocess
import time
import urllib.request
from pathlib import Path

import testhelpers
from common import BenchError, log, run
from procfs import descendants, read_stat, reset_peak_memory, status_field

SSHD = "/usr/sbin/sshd"
WINE = "/usr/bin/wine"
WINESERVER = "/usr/bin/wineserver"
SFTP_SERVER = "/usr/lib/openssh/sftp-server"
SSH_KEYGEN = "/usr/bin/ssh-keygen"
RCLONE = "/usr/bin/rclone"
PROGRAMS = (SSHD, SFTP_SERVER, SSH_KEYGEN)


@dataclasses.dataclass(frozen=True)
class Login:
    """Where a server listens and how a client logs in: a password or a private key file."""
    host: str
    port: int
    user: str
    password: str | None = None
    key: str | None = None


class Server:
    """One server under test.

    CPU accounting: user + system time of the server process plus that of every child it has
    reaped (utime + stime + cutime + cstime of /proc/<pid>/stat), read before a run and again
    after every process of the run has ended. For sshd the listener forks a monitor process per
    connection, which forks the network child and the session process that runs sftp-server;
    each parent waits for its children, so their times add up, level by level, in the
    listener's cutime/cstime once the connection is over. For wicklite it is the one process,
    all threads included. The same formula thus counts the whole server side of a run for both.
    """

    kind = ""
    label = ""
    # A peer (another server program): the tables give wicklite's ratio to it (B/X), where
    # other sides get their own ratio to side A (X/A).
    peer = False

    def __init__(self, workdir, name):
        self.workdir = os.path.join(workdir, name)
        os.makedirs(self.workdir)
        self.name = name
        self.login = None
        self.proc = None
        # Over the whole benchmark: the largest peak of any run (a server process that lives
        # through every run shows what it keeps), and its resident memory when it stopped.
        self.lifetime_peak_kib = 0
        self.final_rss_kib = None

    @property
    def pid(self):
        return self.proc.pid

    def cpu_ticks(self):
        st = read_stat(self.pid)
        if st is None:
            raise BenchError(f"{self.label} server has gone (see {self.workdir})")
        return st[1] + st[2]

    def before_run(self):
        pass

    def settle(self):
        """Waits (bounded) until the run's processes have ended and been reaped."""
        deadline = time.monotonic() + 10
        while descendants(self.pid) and time.monotonic() < deadline:
            time.sleep(0.05)

    def memory_pids(self):
        return descendants(self.pid)

    def stop(self):
        raise NotImplementedError


def _end(proc, sig, seconds=15):
    """Ends a server process: sig (None: only wait), then a kill if it is still there after
    `seconds`."""
    if proc.poll() is None:
        if sig is not None:
            proc.send_signal(sig)
        try:
            proc.wait(timeout=seconds)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(timeout=10)


def _wait_listening(port, proc, what, seconds=20):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise BenchError(f"{what} ended at start (exit code {proc.returncode})")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return
        except OSError:
            time.sleep(0.05)
    raise BenchError(f"{what} is not listening on port {port} after {seconds} s")


class SshdServer(Server):
    kind = "sshd"
    label = "OpenSSH"
    describe = "OpenSSH sshd + sftp-server (public key)"

    def __init__(self, workdir, served, name, client_key, prefix=(), subsystem=None):
        super().__init__(workdir, name)
        subsystem = subsystem or f"{SFTP_SERVER} -d {served}"
        port = testhelpers.free_port()
        hostkey = os.path.join(self.workdir, "host_ecdsa")
        run([SSH_KEYGEN, "-q", "-t", "ecdsa", "-b", "256", "-N", "", "-f", hostkey])
        # The privilege separation directory that sshd insists on (normally made by the package).
        os.makedirs("/run/sshd", mode=0o755, exist_ok=True)
        cfg = os.path.join(self.workdir, "sshd_config")
        testhelpers.write_sshd_config(cfg, port, hostkey, f"{self.workdir}/sshd.pid", f"{client_key}.pub", subsystem)
        self._logfile = open(os.path.join(self.workdir, "server.log"), "wb")
        # Its per-connection processes inherit the listener's CPU mask (prefix: taskset).
        self.proc = subprocess.Popen([*prefix, SSHD, "-D", "-e", "-f", cfg], stdin=subprocess.DEVNULL,
                                     stdout=self._logfile, stderr=subprocess.STDOUT)
        try:
            _wait_listening(port, self.proc, f"sshd ({name})")
        except BenchError:
            self.stop()
            raise
        self.login = Login("127.0.0.1", port, pwd.getpwuid(os.getuid()).pw_name, key=client_key)

    def stop(self):
        _end(self.proc, signal.SIGTERM)
        self._logfile.close()


class WickliteServer(Server):
    """wicklite serve, started by the tests' helper (server_util.Server).

    Adapter for what the benchmark needs on top: a start is awaited by connecting, the stop is
    Ctrl+C (the server prints its statistics and ends; a kill only if it does not), the console
    lines the helper collected go to server.log, and the peak memory is reset before each run.
    """

    kind = "wicklite"
    label = "wicklite"
    describe = "wicklite, Linux build (password)"

    def __init__(self, workdir, served, name, extra_args, prefix=(), binary=None):
        super().__init__(workdir, name)
        # The helper serves <its directory>/served: the fixture's served tree is named so.
        # Waits by connecting rather than for the helper's "Listening on" line, which
        # --nolog (BENCH_WICKLITE_ARGS) leaves out.
        self._serve = testhelpers.WickliteServe(Path(served).parent, extra=extra_args,
                                                wait_listening=False, prefix=prefix,
                                                binary=binary)
        self.proc = self._serve.proc
        try:
            if str(self._serve.dir) != served:
                raise BenchError(f"wicklite serves {self._serve.dir}, not {served}")
            _wait_listening(self._serve.port, self.proc, "wicklite")
        except BenchError:
            self.stop()
            raise
        self.login = Login("127.0.0.1", self._serve.port, testhelpers.USER,
                           password=testhelpers.PASSWORD)
        self.threads_idle = status_field(self.pid, "Threads")

    def before_run(self):
        reset_peak_memory(self.pid)

    def settle(self):
        # The connection's threads end shortly after the client has gone; should the server keep
        # threads after a connection, the run is over once its CPU time has stood still for
        # half a second.
        deadline = time.monotonic() + 10
        last, still = None, 0
        while time.monotonic() < deadline and still < 5:
            n = status_field(self.pid, "Threads")
            if n is None or self.threads_idle is None or n <= self.threads_idle:
                break
            ticks = self.cpu_ticks()
            still = still + 1 if ticks == last else 0
            last = ticks
            time.sleep(0.1)
        super().settle()

    def memory_pids(self):
        return [self.pid] + descendants(self.pid)

    def stop(self):
        if self.proc.poll() is None:
            self.final_rss_kib = status_field(self.pid, "VmRSS")
            try:
                self._serve.interrupt(timeout=10)
            except subprocess.TimeoutExpired:
                self._serve.stop()
        with open(os.path.join(self.workdir, "server.log"), "wb") as f:
            f.write("\n".join(self._serve.lines()).encode() + b"\n" + self._serve.stderr())


class WineServer(WickliteServer):
    """The Windows build (wicklite.exe) under Wine, in a Wine prefix of the benchmark's own.

    The prefix's wineserver is started first and kept for the whole benchmark, and the prefix is
    warmed up (Wine's own service processes started) before wicklite.exe starts, so that a run
    costs only what serving it costs. Server CPU = the program's process (all its threads)
    plus the wineserver, which carries the program's waits and part of its system calls;
    peak memory is the program's process alone.
    """

    kind = "wine"
    label = "wicklite.exe (Wine)"
    describe = "wicklite.exe, the Windows build under Wine (password)"

    def __init__(self, workdir, served, name, exe, extra_args, prefix=()):
        Server.__init__(self, workdir, name)
        cache = os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache")
        wineprefix = (os.environ.get("BENCH_WINEPREFIX")
                      or os.path.join(cache, "wicklite", "wine-bench"))
        self.env = dict(os.environ, WINEPREFIX=wineprefix, WINEDEBUG="-all")
        os.makedirs(self.env["WINEPREFIX"], exist_ok=True)
        self._ws_log = open(os.path.join(self.workdir, "wineserver.log"), "wb")
        self.wineserver = subprocess.Popen([*prefix, WINESERVER, "-f", "-p"], env=self.env,
                                           stdin=subprocess.DEVNULL, stdout=self._ws_log,
                                           stderr=subprocess.STDOUT)
        # A wineserver that ends at once found the prefix served already: by another run,
        # whose programs a stop here would end with it (wineserver -k ends the prefix's all).
        try:
            self.wineserver.wait(timeout=1)
            self._ws_log.close()
            raise BenchError(f"the Wine prefix {self.env['WINEPREFIX']} is in use by another "
                             "wineserver: set BENCH_WINEPREFIX to a directory of this run's own")
        except subprocess.TimeoutExpired:
            pass
        log("warming up the Wine prefix")
        subprocess.run([*prefix, WINE, "cmd", "/c", "exit"], env=self.env, timeout=180,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        port = testhelpers.free_port()
        self._logfile = open(os.path.join(self.workdir, "server.log"), "wb")
        self.proc = subprocess.Popen(
            [*prefix, WINE, exe, "serve", "--bindto", f"127.0.0.1:{port}", "--user",
             testhelpers.USER, "--pass", testhelpers.PASSWORD, "--dir", "Z:" + served,
             "--nocolor", *extra_args],
            env=self.env, stdin=subprocess.DEVNULL, stdout=self._logfile,
            stderr=subprocess.STDOUT)
        try:
            _wait_listening(port, self.proc, "wicklite.exe under Wine", seconds=60)
        except BenchError:
            self.stop()
            raise
        self.login = Login("127.0.0.1", port, testhelpers.USER, password=testhelpers.PASSWORD)
        self.threads_idle = status_field(self.pid, "Threads")

    def cpu_ticks(self):
        ws = read_stat(self.wineserver.pid)
        return super().cpu_ticks() + (ws[1] if ws else 0)

    def stop(self):
        if self.proc.poll() is None:
            self.final_rss_kib = status_field(self.pid, "VmRSS")
        _end(self.proc, signal.SIGINT)  # arrives as Ctrl+C
        self._logfile.close()
        subprocess.run([WINESERVER, "-k"], env=self.env, timeout=30,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        _end(self.wineserver, None)
        self._ws_log.close()


class RcloneServeServer(Server):
    """`rclone serve sftp` (Go) serving the same directory, with a password user and an ECDSA
    P-256 host key like the others; one process, long-running like wicklite (peak memory reset
    before each run). rclone serves the directory through its file layer with its defaults
    (no file cache, directory listings kept for 5 minutes); the listings it holds are dropped
    before each run through its remote control (`--rc` on a loopback port of its own)."""

    kind = "rclone"
    label = "rclone serve"
    peer = True

    def __init__(self, workdir, served, name, prefix=()):
        super().__init__(workdir, name)
        hostkey = os.path.join(self.workdir, "host_ecdsa")
        run([SSH_KEYGEN, "-q", "-t", "ecdsa", "-b", "256", "-N", "", "-f", hostkey])
        conf = os.path.join(self.workdir, "rclone.conf")
        open(conf, "w").close()
        version = run([RCLONE, "version"]).splitlines()[0].strip()
        self.describe = f"`rclone serve sftp`, {version} (password)"
        port = testhelpers.free_port()
        self._rc_port = testhelpers.free_port()
        self._logfile = open(os.path.join(self.workdir, "server.log"), "wb")
        self.proc = subprocess.Popen(
            [*prefix, RCLONE, "serve", "sftp", served, "--config", conf,
             "--addr", f"127.0.0.1:{port}", "--user", testhelpers.USER,
             "--pass", testhelpers.PASSWORD, "--key", hostkey, "--authorized-keys", os.devnull,
             "--rc", "--rc-addr", f"127.0.0.1:{self._rc_port}", "--rc-no-auth"],
            stdin=subprocess.DEVNULL, stdout=self._logfile, stderr=subprocess.STDOUT)
        try:
            _wait_listening(port, self.proc, "rclone serve sftp")
        except BenchError:
            self.stop()
            raise
        self.login = Login("127.0.0.1", port, testhelpers.USER, password=testhelpers.PASSWORD)

    def before_run(self):
        # What it remembers of the directories goes: the benchmark removes what a run left
        # behind outside the server, which its cache would not see for minutes.
        try:
            req = urllib.request.Request(f"http://127.0.0.1:{self._rc_port}/vfs/forget",
                                         data=b"{}", headers={"Content-Type": "application/json"})
            with urllib.request.urlopen(req, timeout=10) as resp:
                resp.read()
        except OSError as e:
            raise BenchError(f"rclone serve: vfs/forget failed: {e}") from None
        reset_peak_memory(self.pid)

    def settle(self):
        # The run is over once its CPU time has stood still for 0.3 s.
        deadline = time.monotonic() + 10
        last, still = None, 0
        while time.monotonic() < deadline and still < 3:
            ticks = self.cpu_ticks()
            still = still + 1 if ticks == last else 0
            last = ticks
            time.sleep(0.1)

    def memory_pids(self):
        return [self.pid]

    def stop(self):
        if self.proc.poll() is None:
            self.final_rss_kib = status_field(self.pid, "VmRSS")
        _end(self.proc, signal.SIGTERM)
        self._logfile.close()


def start_sides(s, served, workdir, started):
    """Starts side A (sshd, or the wicklite build BENCH_A_BIN), side B (wicklite, or a second
    sshd for BENCH_B=sshd), then `rclone serve sftp` (unless BENCH_RCLONE_SERVE=0) and, with
    BENCH_WINE=1, the Windows build under Wine, as sides C, D in that order.

    Each server is appended to `started` as soon as it runs, so that the caller stops it
    whatever happens next.
    """
    prefix = s.server_prefix()
    key = os.path.join(workdir, "client_ed25519")
    run([SSH_KEYGEN, "-q", "-t", "ed25519", "-N", "", "-f", key])
    if s.a_bin:
        a = WickliteServer(workdir, served, "A", s.wicklite_args, prefix, binary=s.a_bin)
        a.label = "wicklite A"
        a.describe = f"wicklite built from {s.a_bin} (password)"
    else:
        a = SshdServer(workdir, served, "A", key, prefix)
    started.append(a)
    if s.b_kind == "sshd":
        b = SshdServer(workdir, served, "B", key, prefix)
        b.label = "OpenSSH#2"
        b.describe = "a second OpenSSH sshd (public key)"
    else:
        # `env` sets the variables for wicklite alone (e.g. glibc malloc tunables) and execs
        # it, so the process id stays the server's.
        wl_prefix = (*prefix, "env", *s.wicklite_env) if s.wicklite_env else prefix
        b = WickliteServer(workdir, served, "B", s.wicklite_args, wl_prefix)
    started.append(b)
    log(f"A: {a.label} pid {a.pid} port {a.login.port}; B: {b.label} pid {b.pid} port {b.login.port}")
    names = iter("CDE")
    if s.rclone_serve:
        r = RcloneServeServer(workdir, served, next(names), prefix)
        started.append(r)
        log(f"{r.name}: {r.label} pid {r.pid} port {r.login.port}")
    if s.wine:
        c = WineServer(workdir, served, next(names), s.wine_exe, s.wicklite_args, prefix)
        started.append(c)
        log(f"{c.name}: {c.label} pid {c.pid} port {c.login.port}")
    return list(started)


def stop_all(servers):
    for sv in servers:
        try:
            sv.stop()
        except Exception as e:  # keep stopping the others
            log(f"stopping {sv.label}: {e}")
    servers.clear()


@dataclasses.dataclass(frozen=True)
class StdioProgram:
    """An SFTP server program that speaks over its standard input and output."""
    side: str       # the column it fills: "OpenSSH" (A) or "wicklite" (B)
    program: str
    argv: list[str]


def stdio_programs(s, served):
    """The programs for `sftp -D`, and a note when wicklite's is missing."""
    progs = [StdioProgram("OpenSSH", "sftp-server", [SFTP_SERVER, "-d", served])]
    tool = os.path.join(s.tools_dir, "sftp_stdio_server") if s.tools_dir else ""
    if tool and os.access(tool, os.X_OK):
        progs.append(StdioProgram("wicklite", "sftp_stdio_server", [tool, served]))
        return progs, None
    return progs, (f"wicklite side skipped: {tool or 'sftp_stdio_server'} is missing "
                   "(build the test tools)")
