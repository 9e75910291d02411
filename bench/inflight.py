"""What each client asks for: the size of its READ and WRITE requests and how many it keeps in
flight, seen by a tap between sshd and sftp-server (sftp_tap.py) during one download and one
upload of a small file. The tap hides the server's limits@openssh.com extension, so the
clients size their requests as they do for wicklite, which does not announce it."""
import collections
import glob
import json
import os
import statistics

from common import MIB, log, rmtree
from runner import timed_run
from servers import SFTP_SERVER, SshdServer
from workloads import Step, write_random_file

TAP = os.path.join(os.path.dirname(os.path.abspath(__file__)), "sftp_tap.py")
PROBE_MB = 8


def _merge(files):
    total = {"read": collections.Counter(), "write": collections.Counter(),
             "in_flight": collections.Counter()}
    for path in files:
        with open(path) as f:
            for k, v in json.load(f).items():
                total[k].update({int(n): c for n, c in v.items()})
    return total


def _describe(sizes, flight):
    if not sizes:
        return "none", "n/a"
    common = ", ".join(f"{n // 1024} KiB" if n % 1024 == 0 else f"{n} B"
                       for n, _ in sizes.most_common(2))
    seen = sorted(flight.elements())
    return common, f"{statistics.median(seen):.0f} / {seen[-1]}"


def run_inflight(s, fx, clients, workdir, started):
    """One row per client: (label, cipher, read size, reads in flight, write size, writes in
    flight)."""
    served = fx.served
    src = os.path.join(fx.client, "probe_src.bin")
    write_random_file(src, PROBE_MB * MIB)
    tapdir = os.path.join(workdir, "tap_summaries")
    os.makedirs(tapdir)
    key = os.path.join(workdir, "client_ed25519")
    sv = SshdServer(workdir, served, "tap", key,
                    subsystem=f"/usr/bin/python3 {TAP} {tapdir} {SFTP_SERVER} -d {served}")
    started.append(sv)
    rows = []
    outfile = os.path.join(workdir, "tap.out")
    try:
        for c in clients:
            cipher = c.ciphers(s.ciphers)[0]
            found = []
            for step, dst in ((Step("put", "probe_up.bin", src), os.path.join(served, "probe_up.bin")),
                              (Step("get", "probe_up.bin", os.path.join(fx.client, "probe_dl.bin")),
                               os.path.join(fx.client, "probe_dl.bin"))):
                for p in glob.glob(os.path.join(tapdir, "*.json")):
                    os.remove(p)
                inv = c.over_ssh(sv.login, cipher, [step], workdir, "tap")
                timed_run(sv, inv, outfile, fx.timeout())
                found.append(_merge(glob.glob(os.path.join(tapdir, "*.json"))))
                if step.op == "get":
                    rmtree(dst)
            rmtree(os.path.join(served, "probe_up.bin"))
            up, down = found
            r = _describe(down["read"], down["in_flight"])
            w = _describe(up["write"], up["in_flight"])
            rows.append((c.label, cipher.label) + r + w)
            log(f"requests of {c.label}: reads {r[0]}, in flight {r[1]}; writes {w[0]}, "
                f"in flight {w[1]}")
    finally:
        sv.stop()
        started.remove(sv)
    return rows
