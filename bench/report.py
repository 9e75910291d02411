"""The report: the Markdown tables (throughput, server cost, SFTP layer, microbenchmarks) and
the raw figures as JSON beside them."""
import json
import os
import platform
import shlex
import statistics
import subprocess
import time

from common import GIB, MIB
from micro import primitive_of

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
    amount = row.amount / MIB if row.unit == "MiB/s" else row.amount
    return amount / run.wall


def cpu_of(row, run):
    # Bulk transfers: seconds per GiB moved; other workloads: milliseconds per run.
    if row.bulk:
        return run.cpu / (row.amount / GIB)
    return run.cpu * 1000


def table_rows(rows, a, b):
    thr, cost = [], []
    for row in rows:
        ra, rb = row.runs.get(a, []), row.runs.get(b, [])
        if not ra:
            continue
        ma = agg([rate_of(row, r) for r in ra])
        mb = agg([rate_of(row, r) for r in rb]) if rb else None
        cell = lambda m: f"{fmt_num(m[0])} ({fmt_num(m[1])}–{fmt_num(m[2])})" if m else "n/a"
        thr.append(f"| {row.workload} | {row.cipher} | {row.unit} | {cell(ma)} | "
                   f"{cell(mb)} | {fmt_ratio(mb[0], ma[0]) if mb else 'n/a'} |")
        ca = statistics.median([cpu_of(row, r) for r in ra])
        cb = statistics.median([cpu_of(row, r) for r in rb]) if rb else None
        pa = max(r.peak_kib for r in ra) / 1024
        pb = max(r.peak_kib for r in rb) / 1024 if rb else None
        unit = "s/GiB" if row.bulk else "ms/run"
        line = (f"| {row.workload} | {row.cipher} | {fmt_num(ca)} {unit} | "
                + (f"{fmt_num(cb)} {unit}" if cb is not None else "n/a")
                + f" | {fmt_ratio(cb, ca) if cb is not None else 'n/a'} | {pa:.1f} | "
                + (f"{pb:.1f}" if pb is not None else "n/a")
                + f" | {fmt_ratio(pb, pa) if pb is not None else 'n/a'} |")
        if ra[0].client_cpu is not None:
            # Share of one core that the client took while the run went on.
            load = lambda runs: statistics.median(r.client_cpu / r.wall for r in runs)
            line += f" {load(ra):.0%} / " + (f"{load(rb):.0%} |" if rb else "n/a |")
        cost.append(line)
    return thr, cost


def _header(s, mach, commit, side_b):
    L = ["# wicklite benchmark: side by side with OpenSSH", ""]
    L.append(f"- Date: {time.strftime('%Y-%m-%d %H:%M %Z')}; wicklite commit {commit}")
    L.append(f"- CPU: {mach['cpu']}; cores: {mach['cores']}; kernel: {mach['kernel']}")
    L.append(f"- OpenSSH: {mach['openssh']}; {mach['openssl']}")
    L.append(f"- Load average (1, 5, 15 min) at the start: {mach['load_start']}; at the end: "
             f"{loadavg()} (figures are only worth comparing when the run had the machine alone)")
    if s.sftp_args:
        L.append(f"- sftp client arguments for every run: `{shlex.join(s.sftp_args)}`")
    L.append(f"- Settings: bulk file {s.size_mb} MiB; {s.files} files of {s.file_kb} KiB; "
             f"listing of {s.ls_files} entries; {s.reps} runs per side, interleaved A B A B"
             + ("; QUICK dry run" if s.quick else ""))
    auth_b = "public key" if s.b_kind == "sshd" else "password through sshpass"
    L.append(f"- A = OpenSSH sshd + sftp-server (public key); B = {side_b} ({auth_b}). "
             "Client: OpenSSH sftp -b, key exchange curve25519-sha256, ECDSA P-256 host key, "
             f"served directory on {s.tmp}; client and servers share the cores.")
    if s.b_kind == "sshd":
        L.append("- DRY RUN OF THE HARNESS: side B is a second OpenSSH sshd, not wicklite.")
    L.append("")
    return L


def _ssh_section(rows, side_b):
    thr, cost = table_rows(rows, "A", "B")
    L = ["## Throughput over SSH (median, min–max; ratio B/A > 1 means B is faster)", ""]
    L.append(f"| workload | cipher | unit | A: OpenSSH | B: {side_b} | B/A |")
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
             "wicklite: its one process). CPU times come in 10 ms steps (clock ticks). "
             "Client CPU load = CPU seconds of sshpass, "
             "sftp and ssh per wall-clock second (100% = one core).")
    L.append("")
    L.append("| workload | cipher | CPU A | CPU B | B/A | peak RSS A MiB | "
             "peak RSS B MiB | B/A | client CPU load A / B |")
    L.append("|---|---|---|---|---|---|---|---|---|")
    L.extend(cost)
    L.append("")
    return L


def _layer_section(rows, note):
    L = ["## SFTP layer alone: `sftp -D` over pipes, no SSH "
         "(ratio B/A > 1 means B is faster / uses more)", ""]
    if note:
        L.append(f"Note: {note}.")
        L.append("")
    thr, cost = table_rows(rows, "OpenSSH", "wicklite")
    L.append("| workload | | unit | A: sftp-server | B: sftp_stdio_server | B/A |")
    L.append("|---|---|---|---|---|---|")
    L.extend(thr)
    L.append("")
    L.append("| workload | | CPU A | CPU B | B/A | peak RSS A MiB | peak RSS B MiB | B/A |")
    L.append("|---|---|---|---|---|---|---|---|")
    L.extend(cost)
    L.append("")
    return L


def _micro_section(micro):
    L = ["## Microbenchmarks (MB/s = 10^6 bytes per second)", ""]
    L.append("| primitive | openssl speed 16 KiB | openssl speed 32 KiB |")
    L.append("|---|---|---|")
    for label, sizes in micro.openssl.items():
        note = " (computed: both passes)" if "+" in label else ""
        L.append(f"| {label}{note} | {sizes[16384] / 1e6:.0f} | {sizes[32768] / 1e6:.0f} |")
    L.append("")
    if not micro.programs:
        L.append("No Google Benchmark programs in the build's bench/ directory: "
                 "the packet seal/open column is skipped.")
    else:
        L.append("| benchmark | MB/s | same primitive, openssl 32 KiB | ratio |")
        L.append("|---|---|---|---|")
        for g in micro.gbench:
            if "error" in g:
                L.append(f"| {g['program']} | {g['error']} | | |")
                continue
            if not g["bytes_per_second"]:
                L.append(f"| {g['program']}: {g['name']} | {g['time']} per iteration | | |")
                continue
            prim = primitive_of(g["name"])
            ref = micro.openssl[prim][32768] if prim else None
            L.append(f"| {g['program']}: {g['name']} | {g['bytes_per_second'] / 1e6:.0f} | "
                     + (f"{prim} {ref / 1e6:.0f}" if ref else "n/a") + " | "
                     + (fmt_ratio(g["bytes_per_second"], ref) if ref else "n/a") + " |")
    L.append("")
    return L


def markdown(s, mach, commit, ssh_rows, layer_rows, layer_note, micro):
    """The whole report; a section is left out when its part did not run (None)."""
    side_b = "OpenSSH sshd #2" if s.b_kind == "sshd" else "wicklite"
    L = _header(s, mach, commit, side_b)
    if ssh_rows:
        L += _ssh_section(ssh_rows, side_b)
    if layer_rows is not None:
        L += _layer_section(layer_rows, layer_note)
    if micro is not None:
        L += _micro_section(micro)
    L.append("Reproduce: `bench/run.sh` (full) or `BENCH_QUICK=1 bench/run.sh` (dry run); "
             "settings in bench/bench.py.")
    return "\n".join(L) + "\n"


def write(out_md, md, s, ssh_rows, layer_rows, micro):
    """Writes the Markdown report and the raw figures beside it (<name>.json)."""
    os.makedirs(os.path.dirname(os.path.abspath(out_md)), exist_ok=True)
    with open(out_md, "w") as f:
        f.write(md)
    rows = lambda rs: [r.to_json() for r in rs] if rs is not None else None  # noqa: E731
    with open(os.path.splitext(out_md)[0] + ".json", "w") as f:
        json.dump({"settings": s.to_json(), "ssh": rows(ssh_rows), "sftp_layer": rows(layer_rows),
                   "micro": micro.to_json() if micro else None}, f, indent=1, default=str)
