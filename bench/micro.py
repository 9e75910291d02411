"""Microbenchmarks: the build's Google Benchmark programs (packet seal and open) next to
`openssl speed` for the same primitives."""
import dataclasses
import json
import os
import subprocess

from common import BenchError, log, run

OPENSSL_PRIMITIVES = [
    ("aes-128-gcm", ["-evp", "aes-128-gcm"]),
    ("chacha20-poly1305", ["-evp", "chacha20-poly1305"]),
    ("aes-128-ctr", ["-evp", "aes-128-ctr"]),
    ("hmac-sha256", ["-hmac", "sha256"]),
]


@dataclasses.dataclass
class Micro:
    gbench: list[dict]                     # one entry per benchmark (or per failed program)
    openssl: dict[str, dict[int, float]]   # bytes per second by primitive and block size
    programs: list[str]                    # the Google Benchmark programs found

    def to_json(self):
        return [self.gbench, self.openssl]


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


def run_micro(s):
    build = s.build_dir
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
        extra = ["--benchmark_min_time=0.05"] if s.quick else []
        if s.micro_filter:
            extra.append(f"--benchmark_filter={s.micro_filter}")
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
    seconds = 1 if s.quick else 3
    ossl = {}
    for label, args in OPENSSL_PRIMITIVES:
        log(f"openssl speed {' '.join(args)}")
        ossl[label] = {size: openssl_speed(args, size, seconds) for size in (16384, 32768)}
    # Encrypt-then-MAC costs both passes over the data.
    ossl["aes-128-ctr + hmac-sha256"] = {
        size: 1 / (1 / ossl["aes-128-ctr"][size] + 1 / ossl["hmac-sha256"][size])
        for size in (16384, 32768)}
    return Micro(gbench, ossl, progs)
