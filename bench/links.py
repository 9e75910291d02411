"""Rows through an emulated link: both servers behind bench/link_relay.cpp, a user-space relay
on loopback that delays each direction by half the round-trip time and limits it to the link's
rate, with a queue of about twice the bandwidth-delay product (then TCP back-pressure).

Each side gets a relay of its own in front of its port; the clients (OpenSSH's sftp with
aes128-gcm, rclone) connect to the relay. Runs are interleaved A B A B like the rows over SSH,
with the same number of repetitions; each run downloads or uploads one bulk file of the link's
size (settings.Link), compared with its source afterwards, and a session alone (log in, pwd,
quit) gives the set-up time that the transfers' times include.
"""
import dataclasses
import os
import select
import shutil
import signal
import subprocess

import clients
from common import MIB, BenchError, log, rmtree
from floor import tool
from results import Row
from runner import loadavg1, timed_run
from settings import CIPHERS
from workloads import Fixture, Step, Workload, write_random_file

AES_GCM = next(c for c in CIPHERS if c.label == "aes128-gcm")


class Relay:
    """One link_relay process in front of a server's port; stopped by its process id."""

    def __init__(self, prog, target_port, link, logpath, prefix=()):
        self._log = open(logpath, "wb")
        self.proc = subprocess.Popen(
            [*prefix, prog, "--target", str(target_port), "--rtt-ms", f"{link.rtt_ms:g}",
             "--rate-mbit", f"{link.mbit:g}"],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=self._log)
        ready, _, _ = select.select([self.proc.stdout], [], [], 10)
        line = self.proc.stdout.readline().decode() if ready else ""
        if not line.startswith("listening on "):
            self.stop()
            raise BenchError(f"link_relay did not start (see {logpath})")
        self.port = int(line.split()[-1])

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()
        self._log.close()


def _workloads(fx, link):
    """Download and upload of the link's bulk file (made here, removed by `cleanup`)."""
    name = f"link_{link.size_mb}.bin"
    served, src = os.path.join(fx.served, name), os.path.join(fx.client, f"link_{link.size_mb}_src.bin")
    if not os.path.exists(served):
        write_random_file(served, link.size_mb * MIB)
        shutil.copyfile(served, src)
    dl = os.path.join(fx.client, "link_dl.bin")
    up = os.path.join(fx.served, "link_up.bin")
    size = link.size_mb * MIB
    # The session alone (log in, pwd, quit) through the same link: its time is what the
    # transfers' times hold besides the transfer itself.
    # One session a run here (the rows over SSH run several in a row for their spread).
    ws = [dataclasses.replace(fx.workload("session"), amount=1, repeat=1),
          Workload("download", [Step("get", name, dl)], lambda: rmtree(dl),
                   lambda out: Fixture._same(dl, served), size, "MiB/s", True),
          Workload("upload", [Step("put", "link_up.bin", src)], lambda: rmtree(up),
                   lambda out: Fixture._same(up, src), size, "MiB/s", True)]
    return ws, lambda: (rmtree(served), rmtree(src))


def run_links(s, fx, sides, workdir):
    prog = tool(s, "link_relay")
    if not os.access(prog, os.X_OK):
        raise BenchError(f"{prog} is missing: build the bench targets (or BENCH_LINKS=0)")
    cls = [clients.OpenSshSftp(s.sftp_args), clients.Rclone()]
    outfile = os.path.join(workdir, "client_link.out")
    rows = []
    for link in s.links:
        ws, cleanup = _workloads(fx, link)
        relays = {}
        try:
            # The relay plays the network: on the clients' core in the pinned mode.
            for sv in sides:
                relays[sv.name] = Relay(prog, sv.login.port, link,
                                        os.path.join(workdir, f"relay_{sv.name}.log"),
                                        s.client_prefix())
            # Generous: a tenth of the link's rate.
            timeout = 120 + link.size_mb * 8 / (link.mbit / 10)
            for client in cls:
                for w in ws:
                    logins = {sv.name: dataclasses.replace(sv.login, port=relays[sv.name].port)
                              for sv in sides}
                    invs = {sv.name: client.with_prefix(
                                client.over_ssh(logins[sv.name], AES_GCM, w.steps, workdir,
                                                f"link_{w.name}"),
                                s.client_prefix())
                            for sv in sides}
                    row = Row("link", w.name, AES_GCM.label, w.amount, w.unit, w.bulk,
                              {sv.name: [] for sv in sides}, client=client.label, link=link.label)
                    for rep in range(s.reps):
                        for sv in sides:
                            w.prepare()
                            r = timed_run(sv, invs[sv.name], outfile, timeout)
                            with open(outfile, errors="replace") as f:
                                w.check(f.read())
                            w.prepare()
                            row.runs[sv.name].append(r)
                            rate = w.amount / MIB / r.wall
                            share = (f" ({rate * MIB * 8 / (link.mbit * 1e6):.0%} of the link)"
                                     if w.bulk else "")
                            log(f"link {link.label:20} {client.name:7} {w.name:8} {sv.label:9} "
                                f"rep {rep + 1}: {r.wall:7.3f} s, {rate:6.1f} {w.unit}{share}, "
                                f"server CPU {r.cpu:6.2f} s, load {loadavg1()}")
                    rows.append(row)
        finally:
            for rl in relays.values():
                rl.stop()
            cleanup()
    return rows
