#!/usr/bin/python3
"""Side-by-side benchmark of wicklite against OpenSSH's sshd + sftp-server.

Started by bench/run.sh, which finds (or builds) the wicklite binary. Both servers run on
loopback ports with throwaway keys and configuration, serve the same directory on a tmpfs and
are driven by the same OpenSSH `sftp` client in batch mode with the same cipher. Runs are
interleaved A B A B; the table gives medians with min and max, and ratios wicklite / OpenSSH.

Nothing here asserts on time: a failed transfer or a wrong result stops the run, a slow one
is only reported.

Settings (environment):
  BENCH_QUICK=1        short dry run: 32 MiB, 2 repetitions, 200 small files, 5000-entry listing
  BENCH_SIZE_MB        size of the bulk file (default 1024)
  BENCH_REPS           repetitions per side (default 3)
  BENCH_FILES          number of small files for put -r / get -r (default 2000)
  BENCH_FILE_KB        size of each small file in KiB (default 4)
  BENCH_LS_FILES       entries in the listed directory (default 50000)
  BENCH_CIPHERS        comma list out of: aes128-gcm, chacha20-poly1305, aes128-ctr (default all)
  BENCH_WORKLOADS      comma list out of: session, download, upload, put-r, get-r, ls-l
                       (default all)
  BENCH_SFTP_LAYER=0   skip the `sftp -D` rows
  BENCH_MICRO=0        skip the microbenchmark section
  BENCH_MICRO_FILTER   which Google Benchmark entries to run (default: the three set-ups above)
  BENCH_SFTP_ARGS      extra arguments for every sftp client run, e.g. "-B 32768": OpenSSH's
                       server announces 256 KiB read/write limits (limits@openssh.com) and the
                       client then makes larger requests to it than to wicklite, unless -B
                       fixes the request size for both
  BENCH_B=sshd         dry run of the harness: side B is a second OpenSSH sshd, not wicklite
  BENCH_WICKLITE_ARGS  extra arguments for `wicklite serve` (e.g. --nolog)
  BENCH_TMP            where the served and client trees live (default /dev/shm)
  BENCH_KEEP=1         keep the temporary tree and the server logs
  BENCH_OUT            Markdown output file (default bench/results/latest.md)
  WICKLITE_BIN         the wicklite binary (run.sh sets it)
  WICKLITE_TOOLS_DIR   where sftp_stdio_server is (run.sh sets it)
"""

import json
import os
import platform
import resource
import secrets
import shlex
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

SSHD = "/usr/sbin/sshd"
SFTP_SERVER = "/usr/lib/openssh/sftp-server"
SFTP = "/usr/bin/sftp"
SSH_KEYGEN = "/usr/bin/ssh-keygen"
TIME = "/usr/bin/time"
CLK_TCK = os.sysconf("SC_CLK_TCK")
MIB = 1 << 20
GIB = 1 << 30

CIPHERS = [
    # (label, -c cipher, MAC or None for the AEAD ciphers)
    ("aes128-gcm", "aes128-gcm@openssh.com", None),
    ("chacha20-poly1305", "chacha20-poly1305@openssh.com", None),
    ("aes128-ctr", "aes128-ctr", "hmac-sha2-256-etm@openssh.com"),
]
# The benchmarks of the three cipher set-ups above (BENCH_MICRO_FILTER=. runs them all).
MICRO_FILTER = r"aes128-gcm|chacha20-poly1305|aes128-ctr\+hmac-sha2-256-etm"
WORKLOADS = ["session", "download", "upload", "put-r", "get-r", "ls-l"]

# Both servers get the same key exchange and host key algorithm, so that the handshake costs
# the same work on both sides (the client would otherwise pick a post-quantum hybrid with sshd).
CLIENT_COMMON = [
    "-F", "/dev/null",
    "-o", "StrictHostKeyChecking=no",
    "-o", "UserKnownHostsFile=/dev/null",
    "-o", "LogLevel=ERROR",
    "-o", "Compression=no",
    "-o", "KexAlgorithms=curve25519-sha256@libssh.org",
    "-o", "HostKeyAlgorithms=ecdsa-sha2-nistp256",
    "-o", "ConnectTimeout=20",
]


def log(msg):
    print(f"[bench {time.strftime('%H:%M:%S')}] {msg}", file=sys.stderr, flush=True)


class BenchError(Exception):
    pass


# ---------------------------------------------------------------------------------------------
# settings

def env_int(name, default):
    v = os.environ.get(name, "")
    return int(v) if v.strip() else default


def settings():
    quick = os.environ.get("BENCH_QUICK", "") == "1"
    s = {
        "quick": quick,
        "size_mb": env_int("BENCH_SIZE_MB", 32 if quick else 1024),
        "reps": env_int("BENCH_REPS", 2 if quick else 3),
        "files": env_int("BENCH_FILES", 200 if quick else 2000),
        "file_kb": env_int("BENCH_FILE_KB", 4),
        "ls_files": env_int("BENCH_LS_FILES", 5000 if quick else 50000),
        "sftp_layer": os.environ.get("BENCH_SFTP_LAYER", "1") != "0",
        "micro": os.environ.get("BENCH_MICRO", "1") != "0",
        "micro_filter": os.environ.get("BENCH_MICRO_FILTER", MICRO_FILTER),
        "b_kind": os.environ.get("BENCH_B", "wicklite"),
        "wicklite_bin": os.environ.get("WICKLITE_BIN", ""),
        "wicklite_args": shlex.split(os.environ.get("BENCH_WICKLITE_ARGS", "")),
        "sftp_args": shlex.split(os.environ.get("BENCH_SFTP_ARGS", "")),
        "tools_dir": os.environ.get("WICKLITE_TOOLS_DIR", ""),
        "build_dir": os.environ.get("WICKLITE_BUILD_DIR", ""),
        "tmp": os.environ.get("BENCH_TMP", "/dev/shm"),
        "keep": os.environ.get("BENCH_KEEP", "") == "1",
        "out": os.environ.get("BENCH_OUT", ""),
    }
    wanted = [c.strip() for c in os.environ.get("BENCH_CIPHERS", "").split(",") if c.strip()]
    s["ciphers"] = [c for c in CIPHERS if not wanted or c[0] in wanted]
    wl = [w.strip() for w in os.environ.get("BENCH_WORKLOADS", "").split(",") if w.strip()]
    s["workloads"] = [w for w in WORKLOADS if not wl or w in wl]
    if s["b_kind"] not in ("wicklite", "sshd"):
        raise BenchError("BENCH_B must be wicklite or sshd")
    if not s["ciphers"] or not s["workloads"] or s["reps"] < 1:
        raise BenchError("nothing to run: check BENCH_CIPHERS, BENCH_WORKLOADS, BENCH_REPS")
    return s


# ---------------------------------------------------------------------------------------------
# /proc readings

def read_stat(pid):
    """(ppid, utime+stime, cutime+cstime) in clock ticks, or None when the process is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            data = f.read()
    except OSError:
        return None
    # The command name may hold spaces and parentheses: split after the last ')'.
    fields = data[data.rindex(")") + 2:].split()
    # fields[0] is field 3 (state); utime is field 14, stime 15, cutime 16, cstime 17.
    return int(fields[1]), int(fields[11]) + int(fields[12]), int(fields[13]) + int(fields[14])


def status_field(pid, key):
    """A numeric field of /proc/<pid>/status (VmHWM in kB, Threads), or None."""
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def descendants(root):
    """Pids of every live descendant of root (one scan of /proc)."""
    parent = {}
    for name in os.listdir("/proc"):
        if name.isdigit():
            st = read_stat(int(name))
            if st:
                parent[int(name)] = st[0]
    out, frontier = [], {root}
    while frontier:
        kids = {p for p, pp in parent.items() if pp in frontier}
        out.extend(kids)
        frontier = kids
    return out


class MemorySampler:
    """Peak resident memory of a server while a run goes on.

    Every 0.1 s it sums VmHWM (the peak resident set of each process so far) over the server
    processes alive at that moment and keeps the largest sum. Which processes count depends
    on the server: for wicklite the one process (its peak is reset before the run through
    /proc/<pid>/clear_refs), for OpenSSH the per-connection processes below the listener
    (sshd monitor, network child, sftp-server), which are new for every run. Both sides pay
    the same /proc scan, so the sampling disturbs them alike.
    """

    def __init__(self, server):
        self.server = server
        self.peak_kib = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._loop, daemon=True)

    def _sample(self):
        pids = self.server.memory_pids()
        total = sum(v for v in (status_field(p, "VmHWM") for p in pids) if v)
        self.peak_kib = max(self.peak_kib, total)

    def _loop(self):
        while not self._stop.wait(0.1):
            self._sample()

    def __enter__(self):
        self._sample()
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()
        self._sample()


# ---------------------------------------------------------------------------------------------
# servers

def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_listening(port, proc, what, seconds=20):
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


class Server:
    """One server under test, started in the background and stopped by its process id.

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

    def __init__(self, workdir, served, name):
        self.workdir = os.path.join(workdir, name)
        os.makedirs(self.workdir)
        self.served = served
        self.name = name
        self.port = free_port()
        self.proc = None
        self.logfile = None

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

    def client_prefix(self):
        return []

    def client_env(self):
        return None

    def client_opts(self):
        return []

    def stop(self):
        if self.proc is None or self.proc.poll() is not None:
            return
        self.proc.send_signal(self.stop_signal)
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(timeout=10)
        if self.logfile:
            self.logfile.close()

    stop_signal = signal.SIGTERM


class SshdServer(Server):
    kind = "sshd"
    label = "OpenSSH"

    def __init__(self, workdir, served, name, client_key_pub):
        super().__init__(workdir, served, name)
        hostkey = os.path.join(self.workdir, "host_ecdsa")
        run([SSH_KEYGEN, "-q", "-t", "ecdsa", "-b", "256", "-N", "", "-f", hostkey])
        # The privilege separation directory that sshd insists on (normally made by the package).
        os.makedirs("/run/sshd", mode=0o755, exist_ok=True)
        cfg = os.path.join(self.workdir, "sshd_config")
        with open(cfg, "w") as f:
            f.write(f"""\
ListenAddress 127.0.0.1:{self.port}
HostKey {hostkey}
PidFile {self.workdir}/sshd.pid
AuthorizedKeysFile {client_key_pub}
UsePAM no
StrictModes no
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
UseDNS no
PrintMotd no
PrintLastLog no
X11Forwarding no
AllowTcpForwarding no
AllowAgentForwarding no
MaxStartups 100
# sshd starts the subsystem through the user's shell; bash run by sshd would source ~/.bashrc
# (on a developer machine that can cost more CPU than the session itself). A shell level of 2
# keeps it from doing so, so that what is measured is sshd and sftp-server.
SetEnv SHLVL=1
LogLevel ERROR
Subsystem sftp {SFTP_SERVER} -d {served}
""")
        self.logfile = open(os.path.join(self.workdir, "server.log"), "wb")
        self.proc = subprocess.Popen([SSHD, "-D", "-e", "-f", cfg], stdin=subprocess.DEVNULL,
                                     stdout=self.logfile, stderr=subprocess.STDOUT)
        wait_listening(self.port, self.proc, f"sshd ({name})")
        self.user = pwd_name()
        self.client_key = client_key_pub[:-len(".pub")]

    def client_opts(self):
        return ["-i", self.client_key, "-o", "IdentitiesOnly=yes",
                "-o", "PreferredAuthentications=publickey", "-o", "PasswordAuthentication=no"]


class WickliteServer(Server):
    kind = "wicklite"
    label = "wicklite"
    stop_signal = signal.SIGINT  # Ctrl+C: the server prints its statistics and ends

    def __init__(self, workdir, served, name, binary, extra_args):
        super().__init__(workdir, served, name)
        self.user = "bench"
        self.password = secrets.token_urlsafe(18)
        self.logfile = open(os.path.join(self.workdir, "server.log"), "wb")
        self.proc = subprocess.Popen(
            [binary, "serve", "--bindto", f"127.0.0.1:{self.port}", "--user", self.user,
             "--pass", self.password, "--dir", served] + extra_args,
            stdin=subprocess.DEVNULL, stdout=self.logfile, stderr=subprocess.STDOUT)
        wait_listening(self.port, self.proc, "wicklite")
        self.threads_idle = status_field(self.pid, "Threads")

    def before_run(self):
        # "5" resets the peak resident set size (VmHWM) of the process.
        with open(f"/proc/{self.pid}/clear_refs", "w") as f:
            f.write("5")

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

    def client_prefix(self):
        return ["sshpass", "-e"]  # password from $SSHPASS, not from the command line

    def client_env(self):
        return dict(os.environ, SSHPASS=self.password)

    def client_opts(self):
        # sftp -b turns BatchMode on, which forbids password prompts; ssh keeps the first value
        # it is given, so BatchMode=no must come before -b.
        return ["-o", "BatchMode=no", "-o", "PreferredAuthentications=password",
                "-o", "PubkeyAuthentication=no", "-o", "NumberOfPasswordPrompts=1"]


def pwd_name():
    import pwd
    return pwd.getpwuid(os.getuid()).pw_name


# ---------------------------------------------------------------------------------------------
# helpers

def run(cmd, **kw):
    r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=600, **kw)
    if r.returncode != 0:
        raise BenchError(f"{shlex.join(cmd)} failed ({r.returncode}): {r.stdout.decode()[-500:]}")
    return r.stdout.decode()


def write_random_file(path, size):
    chunk = 4 * MIB
    with open(path, "wb") as f:
        left = size
        while left > 0:
            n = min(chunk, left)
            f.write(os.urandom(n))
            left -= n


def same_file(a, b):
    if os.path.getsize(a) != os.path.getsize(b):
        return False
    with open(a, "rb") as fa, open(b, "rb") as fb:
        while True:
            x, y = fa.read(4 * MIB), fb.read(4 * MIB)
            if x != y:
                return False
            if not x:
                return True


def check_tree(path, count, size):
    names = os.listdir(path) if os.path.isdir(path) else []
    if len(names) != count:
        raise BenchError(f"{path}: {len(names)} files, expected {count}")
    for n in names:
        if os.path.getsize(os.path.join(path, n)) != size:
            raise BenchError(f"{path}/{n}: wrong size")


def rmtree(path):
    if os.path.isdir(path):
        shutil.rmtree(path)
    elif os.path.exists(path):
        os.remove(path)


# ---------------------------------------------------------------------------------------------
# workloads

class Fixture:
    """The served tree and the client's tree, made once for the whole run."""

    def __init__(self, base, s):
        self.base = base
        self.served = os.path.join(base, "served")
        self.client = os.path.join(base, "client")
        os.makedirs(self.served)
        os.makedirs(self.client)
        self.size = s["size_mb"] * MIB
        self.files = s["files"]
        self.file_size = s["file_kb"] * 1024
        self.ls_files = s["ls_files"]
        need = set(s["workloads"])
        if need & {"download", "upload"} or s["sftp_layer"]:
            log(f"making the {s['size_mb']} MiB file")
            write_random_file(os.path.join(self.served, "big.bin"), self.size)
            shutil.copyfile(os.path.join(self.served, "big.bin"),
                            os.path.join(self.client, "big_src.bin"))
        if need & {"put-r", "get-r"}:
            log(f"making {self.files} files of {s['file_kb']} KiB")
            for d in (os.path.join(self.served, "many"), os.path.join(self.client, "many_src")):
                os.makedirs(d)
                for i in range(self.files):
                    with open(os.path.join(d, f"f{i:05d}.dat"), "wb") as f:
                        f.write(os.urandom(self.file_size))
        if "ls-l" in need:
            log(f"making a directory of {self.ls_files} files")
            d = os.path.join(self.served, "wide")
            os.makedirs(d)
            for i in range(self.ls_files):
                open(os.path.join(d, f"entry_{i:06d}.txt"), "wb").close()

    # Each workload: (batch commands, preparation, check of the result, amount, unit, bulk?)
    # Paths on the server side are relative: both servers start in the served directory.
    def workload(self, name):
        c, sv = self.client, self.served
        if name == "session":
            return (["pwd"], lambda: None, lambda out: None, 1, "sessions/s", False)
        if name == "download":
            dst = os.path.join(c, "dl.bin")
            return ([f"get big.bin {dst}"], lambda: rmtree(dst),
                    lambda out: self._same(dst, os.path.join(sv, "big.bin"), True),
                    self.size, "MiB/s", True)
        if name == "upload":
            dst = os.path.join(sv, "up.bin")
            return ([f"put {os.path.join(c, 'big_src.bin')} up.bin"], lambda: rmtree(dst),
                    lambda out: self._same(dst, os.path.join(c, "big_src.bin"), True),
                    self.size, "MiB/s", True)
        if name == "put-r":
            dst = os.path.join(sv, "many_up")
            return ([f"put -r {os.path.join(c, 'many_src')} many_up"], lambda: rmtree(dst),
                    lambda out: check_tree(dst, self.files, self.file_size),
                    self.files, "files/s", False)
        if name == "get-r":
            dst = os.path.join(c, "many_dl")
            return ([f"get -r many {dst}"], lambda: rmtree(dst),
                    lambda out: check_tree(dst, self.files, self.file_size),
                    self.files, "files/s", False)
        if name == "ls-l":
            return (["ls -l wide"], lambda: None, lambda out: self._listed(out),
                    self.ls_files, "entries/s", False)
        raise BenchError(f"unknown workload {name}")

    def _same(self, a, b, delete):
        ok = same_file(a, b)
        if delete:
            rmtree(a)
        if not ok:
            raise BenchError(f"{a} differs from {b}")

    def _listed(self, out):
        n = sum(1 for line in out.splitlines() if "entry_" in line)
        if n != self.ls_files:
            raise BenchError(f"ls -l showed {n} entries, expected {self.ls_files}")


def sftp_over_ssh(server, cipher, mac, batch_path, extra):
    cmd = (server.client_prefix() + [SFTP] + extra + CLIENT_COMMON + server.client_opts()
           + ["-c", cipher])
    if mac:
        cmd += ["-o", f"MACs={mac}"]
    cmd += ["-P", str(server.port), "-b", batch_path, f"{server.user}@127.0.0.1"]
    return cmd


def client_cpu():
    ru = resource.getrusage(resource.RUSAGE_CHILDREN)
    return ru.ru_utime + ru.ru_stime


def timed_run(server, cmd, env, outfile, timeout):
    """Runs the client once against server.

    Gives (wall seconds, server CPU seconds, server peak KiB, client CPU seconds); the client's
    CPU (sshpass, sftp, ssh) shows how much of the two cores the client itself takes.
    """
    server.settle()
    server.before_run()
    cpu0 = server.cpu_ticks()
    ccpu0 = client_cpu()
    with open(outfile, "wb") as out, MemorySampler(server) as mem:
        t0 = time.perf_counter()
        p = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=out,
                             stderr=subprocess.STDOUT, env=env, start_new_session=True)
        try:
            rc = p.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            os.killpg(p.pid, signal.SIGKILL)
            p.wait()
            raise BenchError(f"client did not finish in {timeout} s: {shlex.join(cmd)}")
        wall = time.perf_counter() - t0
    ccpu = client_cpu() - ccpu0
    server.settle()
    cpu = (server.cpu_ticks() - cpu0) / CLK_TCK
    if rc != 0:
        with open(outfile, "rb") as f:
            tail = f.read()[-800:].decode(errors="replace")
        raise BenchError(f"client failed ({rc}) against {server.label}: {shlex.join(cmd)}\n{tail}")
    return wall, cpu, mem.peak_kib, ccpu


def run_timeout(fx):
    # Generous: a 1 GiB transfer at 10 MiB/s still fits.
    return 120 + fx.size / (10 * MIB) + fx.files / 20 + fx.ls_files / 200


def bench_ssh(s, fx, sides, workdir):
    results = []
    for wname in s["workloads"]:
        for label, cipher, mac in s["ciphers"]:
            cmds, prep, check, amount, unit, bulk = fx.workload(wname)
            batch = os.path.join(workdir, f"batch_{wname}")
            with open(batch, "w") as f:
                f.write("\n".join(cmds) + "\n")
            row = {"group": "ssh", "workload": wname, "cipher": label, "amount": amount,
                   "unit": unit, "bulk": bulk, "runs": {sv.name: [] for sv in sides}}
            for rep in range(s["reps"]):
                for sv in sides:  # interleaved: A B A B ...
                    prep()
                    outfile = os.path.join(workdir, "client.out")
                    wall, cpu, peak, ccpu = timed_run(sv, sftp_over_ssh(sv, cipher, mac, batch, s["sftp_args"]),
                                                      sv.client_env(), outfile, run_timeout(fx))
                    with open(outfile, errors="replace") as f:
                        check(f.read())
                    prep()
                    row["runs"][sv.name].append({"wall": wall, "cpu": cpu, "peak_kib": peak,
                                                 "client_cpu": ccpu})
                    log(f"{wname:9} {label:18} {sv.label:9} rep {rep + 1}: {wall:7.3f} s, "
                        f"server CPU {cpu:6.2f} s, peak {peak / 1024:6.1f} MiB, "
                        f"client CPU {ccpu:6.2f} s")
            results.append(row)
    return results


def bench_sftp_layer(s, fx, workdir):
    """sftp -D: the client talks to the SFTP program over pipes, no SSH in between.

    Each program runs under /usr/bin/time, which gives its user + system seconds and its peak
    resident set when it ends.
    """
    progs = [("OpenSSH", "sftp-server", [SFTP_SERVER, "-d", fx.served])]
    tool = os.path.join(s["tools_dir"], "sftp_stdio_server") if s["tools_dir"] else ""
    note = None
    if tool and os.access(tool, os.X_OK):
        progs.append(("wicklite", "sftp_stdio_server", [tool, fx.served]))
    else:
        note = (f"wicklite side skipped: {tool or 'sftp_stdio_server'} is missing "
                "(build the test tools)")
    results = []
    for wname in ("download", "upload"):
        cmds, prep, check, amount, unit, bulk = fx.workload(wname)
        batch = os.path.join(workdir, f"batch_d_{wname}")
        with open(batch, "w") as f:
            f.write("\n".join(cmds) + "\n")
        row = {"group": "sftp-layer", "workload": wname, "cipher": "none (sftp -D)",
               "amount": amount, "unit": unit, "bulk": True,
               "runs": {name: [] for name, _, _ in progs}, "programs": {n: p for n, p, _ in progs}}
        for rep in range(s["reps"]):
            for name, prog, argv in progs:
                prep()
                timefile = os.path.join(workdir, "time.out")
                rmtree(timefile)
                direct = shlex.join([TIME, "-f", "%U %S %M", "-o", timefile] + argv)
                cmd = [SFTP] + s["sftp_args"] + ["-b", batch, "-D", direct]
                t0 = time.perf_counter()
                r = subprocess.run(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.STDOUT, timeout=run_timeout(fx))
                wall = time.perf_counter() - t0
                if r.returncode != 0:
                    raise BenchError(f"{shlex.join(cmd)} failed: {r.stdout.decode()[-800:]}")
                check(r.stdout.decode(errors="replace"))
                prep()
                with open(timefile) as f:
                    u, sy, m = f.read().split()[-3:]
                cpu, peak = float(u) + float(sy), int(m)
                row["runs"][name].append({"wall": wall, "cpu": cpu, "peak_kib": peak})
                log(f"sftp -D {wname:9} {prog:18} rep {rep + 1}: {wall:7.3f} s, "
                    f"CPU {cpu:6.2f} s, peak {peak / 1024:6.1f} MiB")
        results.append(row)
    return results, note


# ---------------------------------------------------------------------------------------------
# microbenchmarks

OPENSSL_PRIMITIVES = [
    ("aes-128-gcm", ["-evp", "aes-128-gcm"]),
    ("chacha20-poly1305", ["-evp", "chacha20-poly1305"]),
    ("aes-128-ctr", ["-evp", "aes-128-ctr"]),
    ("hmac-sha256", ["-hmac", "sha256"]),
]


def openssl_speed(args, size, seconds):
    out = run(["openssl", "speed", "-mr", "-seconds", str(seconds), "-bytes", str(size)] + args)
    for line in out.splitlines():
        if line.startswith("+F:"):
            return float(line.split(":")[-1])  # bytes per second
    raise BenchError(f"no result from openssl speed {' '.join(args)}")


def primitive_of(name):
    """The openssl speed row that measures the same primitive as a benchmark, if any."""
    n = name.lower()
    if "aes128-gcm" in n:
        return "aes-128-gcm"
    if "chacha20-poly1305" in n:
        return "chacha20-poly1305"
    if "aes128-ctr" in n and "hmac-sha2-256" in n:
        return "aes-128-ctr + hmac-sha256"
    if "aes128-ctr" in n and "hmac" not in n:
        return "aes-128-ctr"
    if "hmac-sha2-256" in n and "ctr" not in n:
        return "hmac-sha256"
    return None


def bench_micro(s):
    build = s["build_dir"]
    progs = []
    bdir = os.path.join(build, "bench") if build else ""
    if bdir and os.path.isdir(bdir):
        for n in sorted(os.listdir(bdir)):
            p = os.path.join(bdir, n)
            if os.path.isfile(p) and os.access(p, os.X_OK):
                progs.append(p)
    gbench = []
    for p in progs:
        log(f"microbenchmark {os.path.basename(p)}")
        extra = ["--benchmark_min_time=0.05"] if s["quick"] else []
        if s["micro_filter"]:
            extra.append(f"--benchmark_filter={s['micro_filter']}")
        r = subprocess.run([p, "--benchmark_format=json"] + extra, stdout=subprocess.PIPE,
                           stderr=subprocess.DEVNULL, timeout=900)
        if r.returncode != 0:
            gbench.append({"program": os.path.basename(p), "error": f"exit code {r.returncode}"})
            continue
        try:
            data = json.loads(r.stdout.decode())
        except ValueError:
            gbench.append({"program": os.path.basename(p), "error": "output is not JSON"})
            continue
        for b in data.get("benchmarks", []):
            if b.get("run_type", "iteration") != "iteration":
                continue
            gbench.append({"program": os.path.basename(p), "name": b["name"],
                           "bytes_per_second": b.get("bytes_per_second"),
                           "time": f"{b.get('real_time', 0):.0f} {b.get('time_unit', 'ns')}"})
    seconds = 1 if s["quick"] else 3
    ossl = {}
    for label, args in OPENSSL_PRIMITIVES:
        log(f"openssl speed {' '.join(args)}")
        ossl[label] = {size: openssl_speed(args, size, seconds) for size in (16384, 32768)}
    # Encrypt-then-MAC costs both passes over the data.
    ossl["aes-128-ctr + hmac-sha256"] = {
        size: 1 / (1 / ossl["aes-128-ctr"][size] + 1 / ossl["hmac-sha256"][size])
        for size in (16384, 32768)}
    return gbench, ossl, progs


# ---------------------------------------------------------------------------------------------
# report

def loadavg():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def machine():
    model = "unknown"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    ssh_v = subprocess.run(["ssh", "-V"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    ossl_v = subprocess.run(["openssl", "version"], stdout=subprocess.PIPE)
    return {"cpu": model, "cores": os.cpu_count(), "kernel": platform.release(),
            "openssh": ssh_v.stdout.decode().strip(), "openssl": ossl_v.stdout.decode().strip()}


def agg(values):
    return statistics.median(values), min(values), max(values)


def fmt_num(x):
    if x >= 100:
        return f"{x:.0f}"
    if x >= 10:
        return f"{x:.1f}"
    return f"{x:.2f}"


def fmt_ratio(a, b):
    return f"{a / b:.2f}" if a is not None and b else "n/a"


def rate_of(row, run):
    amount = row["amount"] / MIB if row["unit"] == "MiB/s" else row["amount"]
    return amount / run["wall"]


def cpu_of(row, run):
    # Bulk transfers: seconds per GiB moved; other workloads: milliseconds per run.
    if row["bulk"]:
        return run["cpu"] / (row["amount"] / GIB)
    return run["cpu"] * 1000


def table_rows(rows, a, b):
    thr, cost = [], []
    for row in rows:
        ra, rb = row["runs"].get(a, []), row["runs"].get(b, [])
        if not ra:
            continue
        ma = agg([rate_of(row, r) for r in ra])
        mb = agg([rate_of(row, r) for r in rb]) if rb else None
        cell = lambda m: f"{fmt_num(m[0])} ({fmt_num(m[1])}–{fmt_num(m[2])})" if m else "n/a"
        thr.append(f"| {row['workload']} | {row['cipher']} | {row['unit']} | {cell(ma)} | "
                   f"{cell(mb)} | {fmt_ratio(mb[0], ma[0]) if mb else 'n/a'} |")
        ca = statistics.median([cpu_of(row, r) for r in ra])
        cb = statistics.median([cpu_of(row, r) for r in rb]) if rb else None
        pa = max(r["peak_kib"] for r in ra) / 1024
        pb = max(r["peak_kib"] for r in rb) / 1024 if rb else None
        unit = "s/GiB" if row["bulk"] else "ms/run"
        line = (f"| {row['workload']} | {row['cipher']} | {fmt_num(ca)} {unit} | "
                + (f"{fmt_num(cb)} {unit}" if cb is not None else "n/a")
                + f" | {fmt_ratio(cb, ca) if cb is not None else 'n/a'} | {pa:.1f} | "
                + (f"{pb:.1f}" if pb is not None else "n/a")
                + f" | {fmt_ratio(pb, pa) if pb is not None else 'n/a'} |")
        if "client_cpu" in ra[0]:
            # Share of one core that the client took while the run went on.
            load = lambda runs: statistics.median(r["client_cpu"] / r["wall"] for r in runs)
            line += f" {load(ra):.0%} / " + (f"{load(rb):.0%} |" if rb else "n/a |")
        cost.append(line)
    return thr, cost


def report(s, mach, commit, ssh_rows, layer_rows, layer_note, micro, side_b_label):
    L = []
    L.append("# wicklite benchmark: side by side with OpenSSH")
    L.append("")
    L.append(f"- Date: {time.strftime('%Y-%m-%d %H:%M %Z')}; wicklite commit {commit}")
    L.append(f"- CPU: {mach['cpu']}; cores: {mach['cores']}; kernel: {mach['kernel']}")
    L.append(f"- OpenSSH: {mach['openssh']}; {mach['openssl']}")
    L.append(f"- Load average (1, 5, 15 min) at the start: {mach['load_start']}; at the end: "
             f"{loadavg()} (figures are only worth comparing when the run had the machine alone)")
    if s["sftp_args"]:
        L.append(f"- sftp client arguments for every run: `{shlex.join(s['sftp_args'])}`")
    L.append(f"- Settings: bulk file {s['size_mb']} MiB; {s['files']} files of {s['file_kb']} KiB; "
             f"listing of {s['ls_files']} entries; {s['reps']} runs per side, interleaved A B A B"
             + ("; QUICK dry run" if s["quick"] else ""))
    auth_b = "public key" if s["b_kind"] == "sshd" else "password through sshpass"
    L.append(f"- A = OpenSSH sshd + sftp-server (public key); B = {side_b_label} ({auth_b}). "
             "Client: OpenSSH sftp -b, key exchange curve25519-sha256, ECDSA P-256 host key, "
             f"served directory on {s['tmp']}; client and servers share the cores.")
    if s["b_kind"] == "sshd":
        L.append("- DRY RUN OF THE HARNESS: side B is a second OpenSSH sshd, not wicklite.")
    L.append("")
    if ssh_rows:
        thr, cost = table_rows(ssh_rows, "A", "B")
        L.append("## Throughput over SSH (median, min–max; ratio B/A > 1 means B is faster)")
        L.append("")
        L.append(f"| workload | cipher | unit | A: OpenSSH | B: {side_b_label} | B/A |")
        L.append("|---|---|---|---|---|---|")
        L.extend(thr)
        L.append("")
        L.append("Workloads: session = connect, authenticate, start SFTP, `pwd`, quit; download / "
                 "upload = one bulk file with `get` / `put`; put-r / get-r = a directory of small "
                 "files with `put -r` / `get -r`; ls-l = `ls -l` of one wide directory. Every "
                 "run is one sftp session, its set-up included.")
        L.append("")
        L.append("## Server cost over SSH (CPU median; ratio B/A < 1 means B uses less)")
        L.append("")
        L.append("Server CPU = user + system seconds of the server process and all its children "
                 "(for sshd: monitor, network child, sftp-server). Peak RSS = largest sum of the "
                 "servers' processes' VmHWM during a run (sshd: the per-connection processes; "
                 "wicklite: its one process). CPU times come in 10 ms steps (clock ticks). Client CPU load = CPU seconds of sshpass, "
                 "sftp and ssh per wall-clock second (100% = one core).")
        L.append("")
        L.append("| workload | cipher | CPU A | CPU B | B/A | peak RSS A MiB | "
                 "peak RSS B MiB | B/A | client CPU load A / B |")
        L.append("|---|---|---|---|---|---|---|---|---|")
        L.extend(cost)
        L.append("")
    if layer_rows is not None:
        L.append("## SFTP layer alone: `sftp -D` over pipes, no SSH "
                 "(ratio B/A > 1 means B is faster / uses more)")
        L.append("")
        if layer_note:
            L.append(f"Note: {layer_note}.")
            L.append("")
        thr, cost = table_rows(layer_rows, "OpenSSH", "wicklite")
        L.append("| workload | | unit | A: sftp-server | B: sftp_stdio_server | B/A |")
        L.append("|---|---|---|---|---|---|")
        L.extend(thr)
        L.append("")
        L.append("| workload | | CPU A | CPU B | B/A | peak RSS A MiB | peak RSS B MiB | B/A |")
        L.append("|---|---|---|---|---|---|---|---|")
        L.extend(cost)
        L.append("")
    if micro is not None:
        gbench, ossl, progs = micro
        L.append("## Microbenchmarks (MB/s = 10^6 bytes per second)")
        L.append("")
        L.append("| primitive | openssl speed 16 KiB | openssl speed 32 KiB |")
        L.append("|---|---|---|")
        for label, sizes in ossl.items():
            note = " (computed: both passes)" if "+" in label else ""
            L.append(f"| {label}{note} | {sizes[16384] / 1e6:.0f} | {sizes[32768] / 1e6:.0f} |")
        L.append("")
        if not progs:
            L.append("No Google Benchmark programs in the build's bench/ directory: "
                     "the packet seal/open column is skipped.")
        else:
            L.append("| benchmark | MB/s | same primitive, openssl 32 KiB | ratio |")
            L.append("|---|---|---|---|")
            for g in gbench:
                if "error" in g:
                    L.append(f"| {g['program']} | {g['error']} | | |")
                    continue
                if not g["bytes_per_second"]:
                    L.append(f"| {g['program']}: {g['name']} | {g['time']} per iteration | | |")
                    continue
                prim = primitive_of(g["name"])
                ref = ossl[prim][32768] if prim else None
                L.append(f"| {g['program']}: {g['name']} | {g['bytes_per_second'] / 1e6:.0f} | "
                         + (f"{prim} {ref / 1e6:.0f}" if ref else "n/a") + " | "
                         + (fmt_ratio(g["bytes_per_second"], ref) if ref else "n/a") + " |")
        L.append("")
    L.append("Reproduce: `bench/run.sh` (full) or `BENCH_QUICK=1 bench/run.sh` (dry run); "
             "settings in bench/bench.py.")
    return "\n".join(L) + "\n"


# ---------------------------------------------------------------------------------------------

def main():
    s = settings()
    for prog in (SSHD, SFTP_SERVER, SFTP, SSH_KEYGEN, TIME):
        if not os.access(prog, os.X_OK):
            raise BenchError(f"{prog} is missing: run scripts/setup.sh")
    if s["b_kind"] == "wicklite":
        if not shutil.which("sshpass"):
            raise BenchError("sshpass is missing: run scripts/setup.sh")
        if not (s["wicklite_bin"] and os.access(s["wicklite_bin"], os.X_OK)):
            raise BenchError(f"wicklite binary not found ({s['wicklite_bin'] or 'WICKLITE_BIN'})")
    repo = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    out_md = s["out"] or os.path.join(repo, "bench", "results", "latest.md")
    commit = subprocess.run(["git", "-C", repo, "rev-parse", "--short", "HEAD"],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout.decode().strip()

    load_start = loadavg()
    base = tempfile.mkdtemp(prefix="wlbench.", dir=s["tmp"])
    work = os.path.join(base, "work")
    os.makedirs(work)
    servers = []
    ok = False
    try:
        fx = Fixture(base, s)
        ssh_rows = []
        if s["workloads"]:
            key = os.path.join(work, "client_ed25519")
            run([SSH_KEYGEN, "-q", "-t", "ed25519", "-N", "", "-f", key])
            a = SshdServer(work, fx.served, "A", key + ".pub")
            servers.append(a)
            if s["b_kind"] == "sshd":
                b = SshdServer(work, fx.served, "B", key + ".pub")
                b.label = "OpenSSH#2"
            else:
                b = WickliteServer(work, fx.served, "B", s["wicklite_bin"], s["wicklite_args"])
            servers.append(b)
            log(f"A: sshd pid {a.pid} port {a.port}; B: {b.label} pid {b.pid} port {b.port}")
            ssh_rows = bench_ssh(s, fx, servers, work)
            for sv in servers:
                sv.stop()
        layer_rows, layer_note = (None, None)
        if s["sftp_layer"]:
            layer_rows, layer_note = bench_sftp_layer(s, fx, work)
        micro = bench_micro(s) if s["micro"] else None
        side_b = "OpenSSH sshd #2" if s["b_kind"] == "sshd" else "wicklite"
        mach = machine()
        mach["load_start"] = load_start
        md = report(s, mach, commit or "unknown", ssh_rows, layer_rows, layer_note, micro,
                    side_b)
        os.makedirs(os.path.dirname(out_md), exist_ok=True)
        with open(out_md, "w") as f:
            f.write(md)
        with open(os.path.splitext(out_md)[0] + ".json", "w") as f:
            json.dump({"settings": s, "ssh": ssh_rows, "sftp_layer": layer_rows,
                       "micro": micro[:2] if micro else None}, f, indent=1, default=str)
        sys.stdout.write(md)
        log(f"written to {out_md}")
        ok = True
    finally:
        for sv in servers:
            try:
                sv.stop()
            except Exception as e:  # keep stopping the others
                log(f"stopping {sv.label}: {e}")
        if s["keep"] or not ok:
            log(f"kept {base}" if s["keep"] else f"failed: kept {base} for the server logs")
            if not s["keep"]:
                # The big files are of no use for a post-mortem; keep logs only.
                for p in ("served", "client"):
                    rmtree(os.path.join(base, p))
        else:
            rmtree(base)


def on_term(signum, frame):
    raise SystemExit(128 + signum)


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, on_term)
    try:
        main()
    except BenchError as e:
        log(f"error: {e}")
        sys.exit(1)
