"""The server CPU floor: what the least possible server spends on a bulk transfer.

bench/seal_floor.cpp (built into <build>/bench/tools/) moves the benchmark's bulk file over
one loopback TCP connection in 32 KiB records, each sealed as one SSH packet by the server's
own packet code with each cipher set-up of the run: download = the server side preads, seals
and writes, a peer process opens and compares every record with the file; upload = the peer
seals the file, the server side opens and pwrites each record to a file in the served tree,
which is then compared with its source. The figure is the server side's CPU (user + system,
getrusage) per GiB; the report sets it beside both servers' CPU per GiB from the same run.
"""
import json
import os
import subprocess

import testhelpers
from common import GIB, MIB, BenchError, log, rmtree
from results import Row, Run

DIRECTIONS = ("download", "upload")


def tool(s, name):
    """A program of the build's bench/tools/ directory."""
    return os.path.join(s.build_dir, "bench", "tools", name) if s.build_dir else name


def run_floor(s, fx):
    prog = tool(s, "seal_floor")
    if not os.access(prog, os.X_OK):
        raise BenchError(f"{prog} is missing: build the bench targets (or BENCH_FLOOR=0)")
    src = {"download": os.path.join(fx.served, "big.bin"),
           "upload": os.path.join(fx.client, "big_src.bin")}
    out = os.path.join(fx.served, "floor_up.bin")
    rows = []
    for cipher in s.ciphers:
        for direction in DIRECTIONS:
            row = Row("floor", direction, cipher.label, fx.size, "MiB/s", True, {"floor": []},
                      client="seal_floor")
            argv = [prog, "--direction", direction, "--cipher", cipher.name,
                    "--file", src[direction]]
            if cipher.mac:
                argv += ["--mac", cipher.mac]
            if direction == "upload":
                argv += ["--out", out]
            if s.pin:
                argv += ["--server-cpu", str(s.pin_cores[0]), "--peer-cpu", str(s.pin_cores[1])]
            for rep in range(s.reps):
                r = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   timeout=fx.timeout())
                if r.returncode != 0:
                    raise BenchError(f"seal_floor {direction} {cipher.label} failed "
                                     f"({r.returncode}): {r.stderr.decode(errors='replace')[-500:]}")
                got = json.loads(r.stdout)
                if got["bytes"] != fx.size:
                    raise BenchError(f"seal_floor moved {got['bytes']} bytes, not {fx.size}")
                if direction == "upload":
                    same = testhelpers.same_file(out, src[direction])
                    rmtree(out)
                    if not same:
                        raise BenchError(f"seal_floor's upload {out} differs from {src[direction]}")
                run = Run(got["wall"], got["server_cpu"], 0, got["peer_cpu"])
                row.runs["floor"].append(run)
                log(f"floor    {direction:8} {cipher.label:17} rep {rep + 1}: {run.wall:7.3f} s, "
                    f"server CPU {run.cpu:6.3f} s ({run.cpu / (fx.size / GIB):.3f} s/GiB, "
                    f"{fx.size / MIB / run.wall:.0f} MiB/s), peer CPU {run.client_cpu:6.3f} s")
            rows.append(row)
    return rows
