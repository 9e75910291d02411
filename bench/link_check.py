#!/usr/bin/python3
"""Checks bench/link_relay.cpp by itself: the round trip through it and what a plain TCP
transfer reaches through it in each direction, against the link it was set to.

    bench/link_check.py [RTT_MS MBIT [SECONDS]]     (default: 2 1000 3, then 30 200 3)

Prints the figures; it asserts nothing about time. The relay program is taken from
$WICKLITE_BUILD_DIR/bench/tools (default build/default).
"""
import os
import select
import socket
import statistics
import subprocess
import sys
import threading
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.environ.get("WICKLITE_BUILD_DIR", os.path.join(REPO, "build", "default"))
RELAY = os.path.join(BUILD, "bench", "tools", "link_relay")
BLOCK = 256 * 1024
MIB = 1 << 20


def serve(lst):
    """Per connection, by its first byte: E echoes, S swallows and answers the byte count,
    D sends the number of bytes that follows (8 bytes) and closes."""
    while True:
        try:
            c, _ = lst.accept()
        except OSError:
            return
        threading.Thread(target=_conn, args=(c,), daemon=True).start()


def _conn(c):
    with c:
        c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        mode = c.recv(1)
        if mode == b"E":
            while data := c.recv(BLOCK):
                c.sendall(data)
        elif mode == b"S":
            n = 0
            while data := c.recv(BLOCK):
                n += len(data)
            c.sendall(n.to_bytes(8, "big"))
        elif mode == b"D":
            want = int.from_bytes(_exact(c, 8), "big")
            block = bytes(BLOCK)
            while want > 0:
                k = min(want, BLOCK)
                c.sendall(block[:k])
                want -= k


def _exact(s, n):
    buf = s.recv(n, socket.MSG_WAITALL)
    if len(buf) != n:
        raise RuntimeError("connection ended early")
    return buf


def check(rtt_ms, mbit, seconds):
    lst = socket.create_server(("127.0.0.1", 0))
    threading.Thread(target=serve, args=(lst,), daemon=True).start()
    relay = subprocess.Popen([RELAY, "--target", str(lst.getsockname()[1]), "--rtt-ms",
                              str(rtt_ms), "--rate-mbit", str(mbit)], stdout=subprocess.PIPE)
    try:
        ready, _, _ = select.select([relay.stdout], [], [], 10)
        line = relay.stdout.readline().decode() if ready else ""
        if not line.startswith("listening on "):
            raise RuntimeError("link_relay did not start")
        addr = ("127.0.0.1", int(line.split()[-1]))
        rate = mbit * 1e6 / 8
        size = int(rate * seconds)

        with socket.create_connection(addr) as s:
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            s.sendall(b"E")
            rtts = []
            for _ in range(20):
                t0 = time.perf_counter()
                s.sendall(b"x")
                _exact(s, 1)
                rtts.append((time.perf_counter() - t0) * 1000)
        rtt = statistics.median(rtts)

        with socket.create_connection(addr) as s:
            s.sendall(b"S")
            block = bytes(BLOCK)
            t0 = time.perf_counter()
            left = size
            while left > 0:
                k = min(left, BLOCK)
                s.sendall(block[:k])
                left -= k
            s.shutdown(socket.SHUT_WR)
            got = int.from_bytes(_exact(s, 8), "big")
            # The last byte arrives half a round trip after it left the link, the answer half
            # a round trip later.
            up = time.perf_counter() - t0 - rtt_ms / 1000
        if got != size:
            raise RuntimeError(f"sink got {got} bytes of {size}")

        with socket.create_connection(addr) as s:
            s.sendall(b"D" + size.to_bytes(8, "big"))
            t0 = time.perf_counter()
            got = 0
            while data := s.recv(BLOCK):
                got += len(data)
            # From the request's send: half a round trip before the first byte leaves, half a
            # round trip after the last one left.
            down = time.perf_counter() - t0 - rtt_ms / 1000
        if got != size:
            raise RuntimeError(f"received {got} bytes of {size}")

        with open(f"/proc/{relay.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        cpu = (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
        with open(f"/proc/{relay.pid}/status") as f:
            peak = next(int(ln.split()[1]) for ln in f if ln.startswith("VmHWM:"))
        print(f"link {rtt_ms:g} ms / {mbit:g} Mbit/s: round trip {rtt:.2f} ms (median of 20; "
              f"min {min(rtts):.2f}, max {max(rtts):.2f}); {size / 1e6:.0f} MB to the target "
              f"at {size * 8 / up / 1e6:.0f} Mbit/s ({size / up / rate:.1%} of the rate), "
              f"back at {size * 8 / down / 1e6:.0f} Mbit/s ({size / down / rate:.1%}); relay CPU "
              f"{cpu:.2f} s for the {2 * size / 1e6:.0f} MB ({cpu / (up + down):.0%} of a core), "
              f"its peak RSS {peak / 1024:.1f} MiB (queue limit {(2 * rate * rtt_ms / 1000 + 65536) / MIB:.1f} MiB "
              "per direction)")
    finally:
        relay.terminate()
        relay.wait(timeout=10)
        relay.stdout.close()
        lst.close()


def main():
    args = sys.argv[1:]
    links = [(float(args[0]), float(args[1]))] if len(args) >= 2 else [(2, 1000), (30, 200)]
    seconds = float(args[2]) if len(args) >= 3 else 3
    for rtt_ms, mbit in links:
        check(rtt_ms, mbit, seconds)


if __name__ == "__main__":
    main()
