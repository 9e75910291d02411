"""Runs over SSH: every workload with every cipher, each side in turn (A B A B ...), one client
session per run (the session workload: several in a row, each timed), timed with the server's
CPU and peak memory and the client's CPU."""
import os
import shlex
import signal
import statistics
import subprocess
import threading
import time

from common import BenchError, log
from procfs import CLK_TCK, MemorySampler, children_cpu
from results import Row, Run


def _run_client(inv, out, timeout):
    """Runs the client once; gives its exit code and wall-clock seconds."""
    t0 = time.perf_counter()
    p = subprocess.Popen(inv.argv, stdin=subprocess.DEVNULL, stdout=out,
                         stderr=subprocess.STDOUT, env=inv.env, start_new_session=True)
    # A blocking wait sees the end at once; Popen.wait with a timeout polls in steps of
    # up to 50 ms, which would round every time up by as much. The timer kills a client
    # that takes too long.
    timed_out = threading.Event()

    def kill():
        timed_out.set()
        try:
            os.killpg(p.pid, signal.SIGKILL)
        except ProcessLookupError:  # ended at that very moment
            pass

    timer = threading.Timer(timeout, kill)
    timer.start()
    try:
        rc = p.wait()
    finally:
        timer.cancel()
        if p.poll() is None:  # the benchmark is being stopped
            os.killpg(p.pid, signal.SIGKILL)
            p.wait()
    wall = time.perf_counter() - t0
    if timed_out.is_set():
        raise BenchError(f"client did not finish in {timeout} s: {shlex.join(inv.argv)}")
    return rc, wall


def timed_run(server, inv, outfile, timeout, repeat=1):
    """Runs the client once (repeat > 1: that many times in a row, each timed); gives its Run.

    The client's CPU (sshpass, sftp, ssh) shows how much of the cores the client itself takes.
    """
    server.settle()
    server.before_run()
    cpu0 = server.cpu_ticks()
    ccpu0 = children_cpu()
    walls = []
    with open(outfile, "wb") as out, MemorySampler(server) as mem:
        for _ in range(repeat):
            rc, wall = _run_client(inv, out, timeout)
            walls.append(wall)
            if rc != 0:
                break
    ccpu = children_cpu() - ccpu0
    server.settle()
    cpu = (server.cpu_ticks() - cpu0) / CLK_TCK
    if rc != 0:
        with open(outfile, "rb") as f:
            tail = f.read()[-800:].decode(errors="replace")
        raise BenchError(f"client failed ({rc}) against {server.label}: "
                         f"{shlex.join(inv.argv)}\n{tail}")
    return Run(sum(walls), cpu, mem.peak_kib, ccpu, float(loadavg1()),
               walls if repeat > 1 else None)


def run_over_ssh(s, fx, sides, clients, workdir):
    rows = []
    outfile = os.path.join(workdir, "client.out")
    for client in clients:
        for wname in s.workloads:
            w = fx.workload(wname)
            if not client.can_run(w.steps):
                log(f"{client.label}: no {wname} (the client cannot run it)")
                continue
            for cipher in client.ciphers(s.ciphers):
                invs = {sv.name: client.with_prefix(
                            client.over_ssh(sv.login, cipher, w.steps, workdir, wname),
                            s.client_prefix())
                        for sv in sides}
                row = Row("ssh", wname, cipher.label, w.amount, w.unit, w.bulk,
                          {sv.name: [] for sv in sides}, client=client.label)
                for rep in range(s.reps):
                    for sv in sides:  # interleaved: A B A B ...
                        w.prepare()
                        r = timed_run(sv, invs[sv.name], outfile, fx.timeout(), w.repeat)
                        with open(outfile, errors="replace") as f:
                            w.check(f.read())
                        w.prepare()
                        row.runs[sv.name].append(r)
                        sv.lifetime_peak_kib = max(sv.lifetime_peak_kib, r.peak_kib)
                        log(f"{client.name:8} {wname:8} {cipher.label:17} {sv.label:9} "
                            f"rep {rep + 1}: {r.wall:7.3f} s{_spread_text(r)}, server CPU {r.cpu:6.2f} s, "
                            f"peak {r.peak_kib / 1024:6.1f} MiB, client CPU {r.client_cpu:6.2f} s"
                            f", load {loadavg1()}")
                rows.append(row)
    return rows


def _spread_text(r):
    if not r.sessions:
        return ""
    med = statistics.median(r.sessions)
    return (f" ({len(r.sessions)} sessions: median {med * 1000:.1f} ms, max "
            f"{max(r.sessions) * 1000:.1f} ms)")


def loadavg1():
    with open("/proc/loadavg") as f:
        return f.read().split()[0]
