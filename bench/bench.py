#!/usr/bin/python3
"""Side-by-side benchmark of wicklite against OpenSSH's sshd + sftp-server and `rclone serve sftp`.

Started by bench/run.sh, which finds (or builds) the wicklite binary. Both servers run on
loopback ports with throwaway keys and configuration, serve the same directory on a tmpfs and
are driven by the same OpenSSH `sftp` client in batch mode with the same cipher. Runs are
interleaved A B C A B C; the table gives medians with min and max, and ratios wicklite / OpenSSH
and wicklite / rclone serve.

Nothing here asserts on time: a failed transfer or a wrong result stops the run, a slow one
is only reported.

Modules (bench/):
  bench.py        this entry: the settings list below and the order of the parts
  settings.py     the settings read from the environment; the cipher table
  workloads.py    the served and client trees; each workload's steps, amount and check
  servers.py      the sides: sshd + sftp-server, wicklite serve (through the tests'
                  helper), rclone serve sftp, each with a Login for the clients; the programs
                  for sftp -D
  clients.py      one class per client program (OpenSSH sftp, PuTTY psftp, rclone, paramiko)
  paramiko_client.py  the paramiko client's program
  inflight.py     each client's request sizes and requests in flight, through sftp_tap.py
  runner.py       runs over SSH, interleaved, timed with server CPU, peak memory, client CPU
  layer.py        the SFTP layer alone: sftp -D over pipes
  links.py        rows through an emulated link: both servers behind link_relay
  floor.py        the server CPU floor: seal_floor's server side per GiB
  seal_floor.cpp  the floor program (built into <build>/bench/tools/, as link_relay)
  link_relay.cpp  a loopback relay with a one-way delay, a rate and a bounded queue per
                  direction (TCP back-pressure beyond it, no drops)
  link_check.py   checks link_relay alone: the round trip through it and a plain TCP
                  transfer's rate each way (prints figures, asserts nothing)
  micro.py        Google Benchmark programs of the build next to openssl speed
  report.py       the Markdown tables and the JSON beside them
  results.py      Row and Run: what the runs measured
  procfs.py       /proc readings and the memory sampler
  testhelpers.py  the end-to-end tests' helpers (tests/py) that the benchmark shares
  common.py       the error that stops a run, the log line, small file helpers

Settings (environment):
  BENCH_QUICK=1        short dry run: 32 MiB, 2 repetitions, 200 small files, 5000-entry listing
  BENCH_SIZE_MB        size of the bulk file (default 1024)
  BENCH_REPS           repetitions per side (default 3)
  BENCH_FILES          number of small files for put -r / get -r (default 2000)
  BENCH_FILE_KB        size of each small file in KiB (default 4)
  BENCH_LS_FILES       entries in the listed directory (default 50000)
  BENCH_SESSIONS       sessions in a row, each timed, in one run of the session workload
                       (default 20); the report gives their median, maximum and max/median
  BENCH_CIPHERS        comma list out of: aes128-gcm, chacha20-poly1305, aes128-ctr (default all)
  BENCH_WORKLOADS      comma list out of: session, download, upload, put-r, get-r, ls-l
                       (default all)
  BENCH_CLIENTS        comma list out of: openssh, psftp, rclone, paramiko (default: these
                       four), openssh-large (sftp -B 261120), rclone-large (rclone
                       --sftp-chunk-size 255k), these two for download and upload only;
                       OpenSSH's sftp runs every cipher, the others
                       one cipher each (psftp, rclone, the two large ones: aes128-gcm;
                       paramiko: aes128-ctr + hmac-sha2-256-etm)
  BENCH_PIN=1          servers on core 0, the clients and the benchmark on core 1 (taskset);
                       the cost table's server-limited MiB/s is then each server's ceiling
                       on one core. BENCH_PIN=S,C: servers on core S, clients on core C (the
                       cores below are then S and C)
  BENCH_RCLONE_SERVE=0 leave out the peer side `rclone serve sftp` (Debian's rclone, on by
                       default: side C, served from the same tree with a password user; the
                       tables give wicklite's ratio to it, B/C, beside B/A)
  BENCH_WINE=1         a further side: the Windows build under Wine (BENCH_WINE_EXE, run.sh
                       sets it to build/windows/wicklite.exe)
  BENCH_INFLIGHT=0     skip counting each client's request sizes and requests in flight
  BENCH_WINEPREFIX     the Wine prefix (default ~/.cache/wicklite/wine-bench); one run at a
                       time may use a prefix
  BENCH_SFTP_LAYER=0   skip the `sftp -D` rows
  BENCH_MICRO=0        skip the microbenchmark section
  BENCH_FLOOR=0        skip the server CPU floor: seal_floor moves the bulk file in 32 KiB
                       records sealed (download) or opened and written (upload) with each cipher
                       by wicklite's own packet code over loopback TCP; the table "Server CPU
                       floor" sets its server side's CPU per GiB beside both servers' (OpenSSH
                       sftp rows). Pinned: its server side on core 0, its peer on core 1
  BENCH_LINKS          the link rows: comma list of RTT_MS:MBIT[:MB] (round trip, rate, bulk
                       file; MB defaults to about 3 s at the rate), default 2:1000:384,30:200:96
                       (QUICK: 2:1000:48,30:200:12); 0 skips them. Each server behind its own
                       link_relay; OpenSSH sftp (aes128-gcm) and rclone (whatever BENCH_CLIENTS
                       and BENCH_WORKLOADS say) download and upload the file, A B A B,
                       BENCH_REPS times; the report gives time, MiB/s, the share of the link's
                       rate, server CPU per GiB and B/A. Pinned: the relays on core 1 with the
                       clients. bench/link_check.py checks the relay alone
  BENCH_MICRO_FILTER   which Google Benchmark entries to run (default: the three set-ups above)
  BENCH_SFTP_ARGS      extra arguments for every sftp client run, e.g. "-B 32768": OpenSSH's
                       server announces 256 KiB read/write limits (limits@openssh.com) and the
                       client then makes larger requests to it than to wicklite, unless -B
                       fixes the request size for both
  BENCH_B=sshd         dry run of the harness: side B is a second OpenSSH sshd, not wicklite
  BENCH_A_BIN          side A is this wicklite program instead of OpenSSH's sshd: an A/B run of
                       two builds (e.g. a worktree's build/default/wicklite at the commit before)
  BENCH_WICKLITE_ARGS  extra arguments for `wicklite serve` (e.g. --nolog)
  BENCH_WICKLITE_ENV   NAME=VALUE words set for the Linux wicklite alone, e.g.
                       "GLIBC_TUNABLES=glibc.malloc.arena_max=1" (malloc experiments)
  BENCH_TMP            where the served and client trees live (default /dev/shm)
  BENCH_KEEP=1         keep the temporary tree and the server logs
  BENCH_OUT            Markdown output file (default bench/results/latest.md)
  WICKLITE_BIN         the wicklite binary (run.sh sets it)
  WICKLITE_TOOLS_DIR   where sftp_stdio_server is (run.sh sets it)
"""

import os
import shutil
import signal
import subprocess
import sys
import tempfile

import clients
import floor
import inflight as inflight_mod
import layer
import links
import micro
import report
import servers
import settings
from common import BenchError, log, rmtree
from runner import run_over_ssh
from workloads import Fixture


def preflight(s, cls):
    for prog in servers.PROGRAMS + layer.PROGRAMS + tuple(p for c in cls for p in c.programs):
        if not os.access(prog, os.X_OK):
            raise BenchError(f"{prog} is missing: run scripts/setup.sh --bench (bench/run.sh does)")
    tools = (["seal_floor"] if s.floor else []) + (["link_relay"] if s.links else [])
    for name in tools:
        if not os.access(floor.tool(s, name), os.X_OK):
            raise BenchError(f"{floor.tool(s, name)} is missing: build the bench targets "
                             "(cmake --build build/default)")
    if s.rclone_serve and not os.access(servers.RCLONE, os.X_OK):
        raise BenchError(f"{servers.RCLONE} is missing (rclone serve sftp is a side; run "
                         "bench/run.sh, or BENCH_RCLONE_SERVE=0)")
    if s.links and not os.access(clients.RCLONE, os.X_OK):
        raise BenchError(f"{clients.RCLONE} is missing (the link rows drive it; run bench/run.sh)")
    if s.pin and not shutil.which("taskset"):
        raise BenchError("taskset is missing (util-linux)")
    if s.wine and not (s.wine_exe and os.path.isfile(s.wine_exe)):
        raise BenchError(f"BENCH_WINE=1 but no Windows build at {s.wine_exe or 'BENCH_WINE_EXE'}"
                         " (scripts/build-windows.sh)")
    if s.b_kind == "wicklite":
        if not shutil.which("sshpass"):
            raise BenchError("sshpass is missing: run scripts/setup.sh --bench")
        if not (s.wicklite_bin and os.access(s.wicklite_bin, os.X_OK)):
            raise BenchError(f"wicklite binary not found ({s.wicklite_bin or 'WICKLITE_BIN'})")


def main():
    s = settings.from_env()
    cls = clients.make(s.clients, s.sftp_args)
    preflight(s, cls)
    if s.pin:
        os.sched_setaffinity(0, {s.pin_cores[1]})  # the benchmark and its clients
    repo = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    out_md = s.out or os.path.join(repo, "bench", "results", "latest.md")
    commit = subprocess.run(["git", "-C", repo, "rev-parse", "--short", "HEAD"],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                            text=True).stdout.strip() or "unknown"

    load_start = report.loadavg()
    base = tempfile.mkdtemp(prefix="wlbench.", dir=s.tmp)
    work = os.path.join(base, "work")
    os.makedirs(work)
    for c in cls:
        c.ran = c.ciphers(s.ciphers)
    started = []
    ok = False
    try:
        fx = Fixture(base, s)
        sides = servers.start_sides(s, fx.served, work, started)
        ssh_rows = run_over_ssh(s, fx, sides, cls, work)
        inflight = None
        if s.inflight:
            inflight = (inflight_mod.PROBE_MB, inflight_mod.run_inflight(s, fx, cls, work, started))
        link_rows = links.run_links(s, fx, sides, work) if s.links else None
        servers.stop_all(started)  # the servers stay out of the way of the parts below
        floor_rows = floor.run_floor(s, fx) if s.floor else None
        layer_rows, layer_note = None, None
        if s.sftp_layer:
            layer_rows, layer_note = layer.run_sftp_layer(s, fx, clients.OpenSshSftp(s.sftp_args),
                                                          work)
        mic = micro.run_micro(s) if s.micro else None
        mach = report.machine()
        mach["load_start"] = load_start
        md = report.markdown(s, mach, commit, sides, cls, inflight, ssh_rows, layer_rows, layer_note, mic,
                             floor_rows, link_rows)
        report.write(out_md, md, s, ssh_rows, layer_rows, mic, floor_rows, link_rows)
        sys.stdout.write(md)
        log(f"written to {out_md}")
        ok = True
    finally:
        servers.stop_all(started)
        if s.keep or not ok:
            log(f"kept {base}" if s.keep else f"failed: kept {base} for the server logs")
            if not s.keep:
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
