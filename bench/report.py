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
    # Bulk transfers: seconds per GiB moved; sessions: milliseconds per session; other
    # workloads: milliseconds per run.
    if row.bulk:
        return run.cpu / (row.amount / GIB)
    if run.sessions:
        return run.cpu * 1000 / len(run.sessions)
    return run.cpu * 1000


def cpu_unit(row):
    if row.bulk:
        return "s/GiB"
    return "ms/session" if row.unit == "sessions/s" else "ms/run"


def session_spread(runs):
    """(median ms, max ms, largest max/median of one run) over the runs' sessions in a row;
    None when the runs timed no sessions one by one."""
    runs = [r for r in runs if r.sessions]
    if not runs:
        return None
    every = [t for r in runs for t in r.sessions]
    worst = max(max(r.sessions) / statistics.median(r.sessions) for r in runs)
    return statistics.median(every) * 1000, max(every) * 1000, worst


def _cell(m):
    return f"{fmt_num(m[0])} ({fmt_num(m[1])}–{fmt_num(m[2])})" if m else "n/a"


def ratio_pairs(sides):
    """For each side after the first, the sides of its ratio column (numerator, denominator):
    a peer's column gives wicklite's (side B's) ratio to the peer, any other side's its own
    ratio to side A."""
    return [(sides[1].name, sd.name) if getattr(sd, "peer", False) else (sd.name, sides[0].name)
            for sd in sides[1:]]


def table_rows(rows, keys, with_client=False, pairs=None):
    """Throughput and cost lines for rows measured on the sides `keys`; the ratio column after
    each side but the first is pairs[i] (numerator, denominator), by default that side to the
    first."""
    thr, cost = [], []
    ref = keys[0]
    pairs = pairs or [(k, ref) for k in keys[1:]]

    def ratios(val, text):
        """Each side after the first: its cell text[side], then its ratio column from the
        figures val[side]."""
        out = ""
        for k, (n, d) in zip(keys[1:], pairs):
            if val[k] is None:
                out += " n/a | n/a |"
            else:
                ratio = fmt_ratio(val[n], val[d]) if val[n] is not None and val[d] else "n/a"
                out += f" {text[k]} | {ratio} |"
        return out
    for row in rows:
        runs = {k: row.runs.get(k, []) for k in keys}
        if not runs[ref]:
            continue
        lead = f"| {row.client} " if with_client else ""
        rate = {k: agg([rate_of(row, r) for r in rs]) if rs else None for k, rs in runs.items()}
        line = f"{lead}| {row.workload} | {row.cipher} | {row.unit} | {_cell(rate[ref])} |"
        line += ratios({k: m[0] if m else None for k, m in rate.items()},
                       {k: _cell(m) for k, m in rate.items()})
        loads = [r.load for rs in runs.values() for r in rs if r.load is not None]
        if loads:
            line += f" {min(loads):.1f}–{max(loads):.1f} |"
        thr.append(line)

        unit = cpu_unit(row)
        cpu = {k: statistics.median([cpu_of(row, r) for r in rs]) if rs else None
               for k, rs in runs.items()}
        peak = {k: max(r.peak_kib for r in rs) / 1024 if rs else None for k, rs in runs.items()}
        line = f"{lead}| {row.workload} | {row.cipher} | {fmt_num(cpu[ref])} {unit} |"
        line += ratios(cpu, {k: f"{fmt_num(v)} {unit}" for k, v in cpu.items() if v is not None})
        if row.bulk:
            # What one core of server CPU moves: the throughput ceiling when the server's core
            # is the limit (client on another machine or core).
            lim = {k: statistics.median(row.amount / MIB / r.cpu for r in rs if r.cpu > 0)
                   if any(r.cpu > 0 for r in rs) else None for k, rs in runs.items()}
            line += " " + " / ".join(f"{lim[k]:.0f}" if lim[k] else "n/a" for k in keys) + " |"
        else:
            line += " |"
        line += f" {peak[ref]:.1f} |"
        line += ratios(peak, {k: f"{v:.1f}" for k, v in peak.items() if v is not None})
        if runs[ref][0].client_cpu is not None:
            # Share of one core that the client took while the run went on.
            load = lambda rs: statistics.median(r.client_cpu / r.wall for r in rs)  # noqa: E731
            line += " " + " / ".join(f"{load(rs):.0%}" if rs else "n/a"
                                     for rs in runs.values()) + " |"
        cost.append(line)
    return thr, cost


def _header(s, mach, commit, sides):
    peers = [sides[0].label] + [sd.label for sd in sides if getattr(sd, "peer", False)]
    L = ["# wicklite benchmark: side by side with " + " and ".join(peers), ""]
    L.append(f"- Date: {time.strftime('%Y-%m-%d %H:%M %Z')}; wicklite commit {commit}")
    L.append(f"- CPU: {mach['cpu']}; cores: {mach['cores']}; kernel: {mach['kernel']}")
    L.append(f"- OpenSSH: {mach['openssh']}; {mach['openssl']}")
    L.append(f"- Load average (1, 5, 15 min) at the start: {mach['load_start']}; at the end: "
             f"{loadavg()} (figures are only worth comparing when the run had the machine alone; "
             "the throughput tables give the 1-minute load average at the end of the rows' runs)")
    if s.sftp_args:
        L.append(f"- sftp client arguments for every run: `{shlex.join(s.sftp_args)}`")
    if s.wicklite_env:
        L.append(f"- wicklite's environment: `{shlex.join(s.wicklite_env)}`")
    L.append(f"- Settings: bulk file {s.size_mb} MiB; {s.files} files of {s.file_kb} KiB; "
             f"listing of {s.ls_files} entries; {s.reps} runs per side, interleaved "
             + " ".join(sd.name for sd in sides) + " ..."
             + ("; QUICK dry run" if s.quick else ""))
    L.append("- " + "; ".join(f"{sd.name} = {sd.describe}" for sd in sides) + ".")
    L.append("- Key exchange curve25519-sha256 for OpenSSH's sftp (set) and psftp (its first "
             "choice); rclone and paramiko take their own first choice that both servers offer. "
             f"ECDSA P-256 host key on every server; served directory on {s.tmp}. "
             + (f"PINNED: every server on core {s.pin_cores[0]} (`taskset -c {s.pin_cores[0]}`, "
                "sshd's per-connection processes inherit it), the clients and the benchmark on "
                f"core {s.pin_cores[1]}." if s.pin else "Clients and servers share the cores."))
    if s.b_kind == "sshd":
        L.append("- DRY RUN OF THE HARNESS: side B is a second OpenSSH sshd, not wicklite.")
    L.append("")
    return L


def _clients_section(clients, inflight):
    L = ["## Clients", ""]
    L.append("| client | version | ciphers | request size and requests in flight (its options "
             "and documentation) |")
    L.append("|---|---|---|---|")
    for c in clients:
        L.append(f"| {c.label} | {c.version()} | {', '.join(x.label for x in c.ran)} | "
                 f"{c.requests} |")
    L.append("")
    if inflight:
        L.append(f"Requests as a server sees them: a tap between sshd and sftp-server during a "
                 f"download and an upload of {inflight[0]} MiB, the limits@openssh.com extension "
                 "hidden as wicklite does not announce it. In flight = requests sent and not yet "
                 "answered when a new READ or WRITE came (median / largest).")
        L.append("")
        L.append("| client | cipher | READ size | READs in flight | WRITE size | "
                 "WRITEs in flight |")
        L.append("|---|---|---|---|---|---|")
        for row in inflight[1]:
            L.append("| " + " | ".join(row) + " |")
        L.append("")
    return L


def _ssh_section(rows, sides):
    keys = [sd.name for sd in sides]
    pairs = ratio_pairs(sides)
    L = ["## Throughput over SSH (median, min–max; ratio X/Y > 1 means X is faster)", ""]
    head = f"| client | workload | cipher | unit | A: {sides[0].label} |"
    for sd, (n, d) in zip(sides[1:], pairs):
        head += f" {sd.name}: {sd.label} | {n}/{d} |"
    L.append(head + " load |")
    L.append("|" + "---|" * (head.count("|") ))
    thr, cost = table_rows(rows, keys, with_client=True, pairs=pairs)
    L.extend(thr)
    L.append("")
    L.append("Workloads: session = connect, authenticate, start SFTP, `pwd`, quit; download / "
             "upload = one bulk file; put-r / get-r = a directory of small files, recursively; "
             "ls-l = a long listing of one wide directory. Every run is one client session "
             "(rclone: one command per step, several connections for a tree), its set-up "
             "included; a session run is several sessions in a row (below). Every "
             "transferred file is compared byte for byte with its source.")
    L.append("")
    L.extend(_sessions_section(rows, sides))
    L.append("## Server cost over SSH (CPU median; ratio X/Y < 1 means X uses less)")
    L.append("")
    L.append("Server CPU = user + system seconds of the server process and all its children "
             "(for sshd: monitor, network child, sftp-server; under Wine: the program and the "
             "wineserver). Server-limited MiB/s = MiB moved per second of server CPU: the "
             "throughput one server core allows when the client runs elsewhere. Peak RSS = "
             "largest sum of the servers' processes' VmHWM during a run (sshd: the "
             "per-connection processes; wicklite and rclone serve: their one process, peak "
             "reset before each run). CPU times come in 10 ms steps (clock ticks). Client CPU load = CPU seconds "
             "of the client's processes per wall-clock second (100% = one core).")
    L.append("")
    head = "| client | workload | cipher | CPU A |"
    for sd, (n, d) in zip(sides[1:], pairs):
        head += f" CPU {sd.name} | {n}/{d} |"
    head += " server-limited MiB/s " + " / ".join(keys) + " | peak RSS A MiB |"
    for sd, (n, d) in zip(sides[1:], pairs):
        head += f" peak RSS {sd.name} MiB | {n}/{d} |"
    head += " client CPU load " + " / ".join(keys) + " |"
    L.append(head)
    L.append("|" + "---|" * (head.count("|") - 1))
    L.extend(cost)
    L.append("")
    return L


def _table_head(L, lead, cells):
    """Appends a table's header line (lead, then the cells) and its separator line."""
    head = lead + "".join(cells)
    L.append(head)
    L.append("|" + "---|" * (head.count("|") - 1))


def _sessions_section(rows, sides):
    """The session rows' spread: each run is that many sessions in a row, each timed."""
    rows = [r for r in rows if r.workload == "session"
            and any(session_spread(rs) for rs in r.runs.values())]
    if not rows:
        return []
    n = max(len(r.sessions) for row in rows for rs in row.runs.values() for r in rs if r.sessions)
    L = [f"## Session set-up: {n} sessions in a row per run, each timed", ""]
    L.append("Median and maximum over every session of a side's runs; max/median = the largest "
             "of one run's maximum over its median (a stall that hits some sessions only shows "
             "here, not in the medians above).")
    L.append("")
    _table_head(L, "| client | cipher |", [f" {sd.name}: median ms | max ms | max/median |"
                                          for sd in sides])
    for row in rows:
        line = f"| {row.client} | {row.cipher} |"
        for sd in sides:
            sp = session_spread(row.runs.get(sd.name, []))
            line += (f" {sp[0]:.1f} | {sp[1]:.1f} | {sp[2]:.2f} |" if sp else " n/a | n/a | n/a |")
        L.append(line)
    L.append("")
    return L


def _long_running_section(sides):
    L = ["## Long-running server: one process served every run above, one after another", ""]
    L.append("| side | server | largest peak RSS of any run MiB | RSS when stopped MiB |")
    L.append("|---|---|---|---|")
    for sd in sides:
        if sd.final_rss_kib is None:
            continue   # sshd: a new process per connection, nothing lives through the runs
        L.append(f"| {sd.name} | {sd.label} | {sd.lifetime_peak_kib / 1024:.1f} | "
                 f"{sd.final_rss_kib / 1024:.1f} |")
    L.append("")
    return L


def _layer_section(rows, note):
    L = ["## SFTP layer alone: `sftp -D` over pipes, no SSH "
         "(ratio B/A > 1 means B is faster / uses more)", ""]
    if note:
        L.append(f"Note: {note}.")
        L.append("")
    thr, cost = table_rows(rows, ["OpenSSH", "wicklite"])
    L.append("| workload | | unit | A: sftp-server | B: sftp_stdio_server | B/A |")
    L.append("|---|---|---|---|---|---|")
    L.extend(thr)
    L.append("")
    L.append("| workload | | CPU A | CPU B | B/A | server-limited MiB/s A / B | "
             "peak RSS A MiB | peak RSS B MiB | B/A |")
    L.append("|---|---|---|---|---|---|---|---|---|")
    L.extend(cost)
    L.append("")
    return L


def _floor_section(floor_rows, ssh_rows, sides):
    """The floor's server CPU per GiB next to both servers' from the OpenSSH sftp rows."""
    L = ["## Server CPU floor: the least a server spends per GiB (median CPU s/GiB)", ""]
    L.append("Floor = bench/seal_floor.cpp: the bulk file in 32 KiB records, each sealed as one "
             "SSH packet by wicklite's own packet code (fixed keys) and written to a loopback TCP "
             "socket (download: pread, seal, write), or read, opened and pwritten to the served "
             "tree (upload); a peer process does the other end. Only the server side's CPU "
             "(user + system) counts. The servers' figures are the OpenSSH sftp download and "
             "upload rows above; X/floor = how many times the floor a server spends.")
    L.append("")
    _table_head(L, "| direction | cipher | floor s/GiB | floor MiB/s (wall) |",
                [f" {sd.name}: {sd.label} s/GiB | {sd.name}/floor |" for sd in sides])
    by_key = {(r.workload, r.cipher): r for r in ssh_rows or [] if r.client == "OpenSSH sftp"}
    for fr in floor_rows:
        runs = fr.runs["floor"]
        floor = statistics.median(cpu_of(fr, r) for r in runs)
        rate = statistics.median(rate_of(fr, r) for r in runs)
        line = f"| {fr.workload} | {fr.cipher} | {floor:.3f} | {fmt_num(rate)} |"
        row = by_key.get((fr.workload, fr.cipher))
        for sd in sides:
            rs = row.runs.get(sd.name, []) if row else []
            if rs:
                cpu = statistics.median(cpu_of(row, r) for r in rs)
                line += f" {cpu:.3f} | {fmt_ratio(cpu, floor)} |"
            else:
                line += " n/a | n/a |"
        L.append(line)
    L.append("")
    return L


def _links_section(rows, sides, links, pin):
    keys = [sd.name for sd in sides]
    pairs = ratio_pairs(sides)
    L = ["## Through a link: user-space delay relay (median; X/Y > 1 means X is faster)", ""]
    L.append("bench/link_relay.cpp between the client and each server: each direction delayed "
             "by half the round-trip time and limited to the link's rate (shared by the "
             "connections of a run), a queue of twice the bandwidth-delay product plus 64 KiB, "
             "then TCP back-pressure. Link share = payload MiB/s / the link's rate; the "
             "times include the session set-up (log in, start SFTP), given by the session "
             "rows, and \"share after set-up\" divides by the time less the median set-up of "
             "the same client and server. Server CPU per GiB as in the cost table. Sizes: "
             + "; ".join(f"{ln.label}: {ln.size_mb} MiB" for ln in links) + "."
             + (f" PINNED: the relays run on core {pin[1]} with the clients." if pin else ""))
    L.append("")
    head = "| link | client | workload |"
    for sd in sides:
        head += f" {sd.name}: {sd.label} s | MiB/s | link share | after set-up | CPU s/GiB |"
    for n, d in pairs:
        head += f" {n}/{d} |"
    L.append(head)
    L.append("|" + "---|" * (head.count("|") - 1))
    mbit = {ln.label: ln.mbit for ln in links}
    setup = {(row.link, row.client, k): statistics.median(r.wall for r in row.runs[k])
             for row in rows if row.workload == "session" for k in keys if row.runs.get(k)}
    for row in rows:
        line = f"| {row.link} | {row.client} | {row.workload} |"
        rate = {}
        for k in keys:
            rs = row.runs.get(k, [])
            if not rs:
                line += " n/a | n/a | n/a | n/a | n/a |"
                continue
            wall = agg([r.wall for r in rs])
            rate[k] = statistics.median(rate_of(row, r) for r in rs)
            if not row.bulk:
                line += f" {_cell(wall)} | | | | |"
                continue
            share = rate[k] * MIB * 8 / (mbit[row.link] * 1e6)
            net = ""
            base = setup.get((row.link, row.client, k))
            t = statistics.median(r.wall for r in rs)
            if base is not None and t > base:
                net = f"{row.amount / (t - base) * 8 / (mbit[row.link] * 1e6):.0%}"
            cpu = statistics.median(cpu_of(row, r) for r in rs)
            line += f" {_cell(wall)} | {fmt_num(rate[k])} | {share:.0%} | {net} | {fmt_num(cpu)} |"
        for n, d in pairs:
            line += f" {fmt_ratio(rate.get(n), rate.get(d))} |"
        L.append(line)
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


def markdown(s, mach, commit, sides, clients, inflight, ssh_rows, layer_rows, layer_note, micro,
             floor_rows=None, link_rows=None):
    """The whole report; a section is left out when its part did not run (None)."""
    L = _header(s, mach, commit, sides)
    if clients:
        L += _clients_section(clients, inflight)
    if ssh_rows:
        L += _ssh_section(ssh_rows, sides)
        L += _long_running_section(sides)
    if floor_rows:
        L += _floor_section(floor_rows, ssh_rows, sides)
    if link_rows:
        L += _links_section(link_rows, sides, s.links, s.pin_cores)
    if layer_rows is not None:
        L += _layer_section(layer_rows, layer_note)
    if micro is not None:
        L += _micro_section(micro)
    L.append("Reproduce: `bench/run.sh` (full) or `BENCH_QUICK=1 bench/run.sh` (dry run); "
             "settings in bench/bench.py.")
    return "\n".join(L) + "\n"


def write(out_md, md, s, ssh_rows, layer_rows, micro, floor_rows=None, link_rows=None):
    """Writes the Markdown report and the raw figures beside it (<name>.json)."""
    os.makedirs(os.path.dirname(os.path.abspath(out_md)), exist_ok=True)
    with open(out_md, "w") as f:
        f.write(md)
    rows = lambda rs: [r.to_json() for r in rs] if rs is not None else None  # noqa: E731
    with open(os.path.splitext(out_md)[0] + ".json", "w") as f:
        json.dump({"settings": s.to_json(), "ssh": rows(ssh_rows), "sftp_layer": rows(layer_rows),
                   "micro": micro.to_json() if micro else None, "floor": rows(floor_rows),
                   "links": rows(link_rows)}, f, indent=1, default=str)
