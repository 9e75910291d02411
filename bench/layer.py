"""The SFTP layer alone: `sftp -D` talks to each SFTP program over pipes, no SSH in between.

Each program runs under /usr/bin/time, which gives its user + system seconds and its peak
resident set when it ends.
"""
import os
import shlex
import subprocess
import time

from common import BenchError, log, rmtree
from results import Row, Run
from servers import stdio_programs

TIME = "/usr/bin/time"
PROGRAMS = (TIME,)


def run_sftp_layer(s, fx, client, workdir):
    """Gives the rows and a note (None, or why a side is missing)."""
    progs, note = stdio_programs(s, fx.served)
    timefile = os.path.join(workdir, "time.out")
    rows = []
    for wname in ("download", "upload"):
        w = fx.workload(wname)
        invs = {p.side: client.over_pipes([TIME, "-f", "%U %S %M", "-o", timefile] + p.argv,
                                          w.steps, workdir, wname)
                for p in progs}
        row = Row("sftp-layer", wname, "none (sftp -D)", w.amount, w.unit, True,
                  {p.side: [] for p in progs}, {p.side: p.program for p in progs})
        for rep in range(s.reps):
            for p in progs:
                w.prepare()
                rmtree(timefile)
                argv = invs[p.side].argv
                t0 = time.perf_counter()
                r = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.STDOUT, timeout=fx.timeout())
                wall = time.perf_counter() - t0
                if r.returncode != 0:
                    raise BenchError(f"{shlex.join(argv)} failed: {r.stdout.decode()[-800:]}")
                w.check(r.stdout.decode(errors="replace"))
                w.prepare()
                with open(timefile) as f:
                    u, sy, m = f.read().split()[-3:]
                run = Run(wall, float(u) + float(sy), int(m))
                row.runs[p.side].append(run)
                log(f"sftp -D {wname:9} {p.program:18} rep {rep + 1}: {wall:7.3f} s, "
                    f"CPU {run.cpu:6.2f} s, peak {run.peak_kib / 1024:6.1f} MiB")
        rows.append(row)
    return rows, note
