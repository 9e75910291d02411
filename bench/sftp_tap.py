#!/usr/bin/python3
"""Sits between sshd and sftp-server as the sftp subsystem and counts what the client asks for:
the length of every READ and WRITE, and how many requests were in flight (sent by the client,
not yet answered by the server) each time a new one came in.

  sftp_tap.py SUMMARY-DIR SFTP-SERVER [ARGS...]

The server's VERSION reply loses its limits@openssh.com extension on the way, so that a client
sizes its requests as it does for a server without it (such as wicklite). The summary is
written to SUMMARY-DIR/<process id>.json when the session ends (a client with several
connections leaves one file per connection).
"""
import collections
import json
import os
import struct
import subprocess
import sys
import threading

FXP_VERSION, FXP_READ, FXP_WRITE = 2, 5, 6


def packets(stream):
    """(type, body) of each SFTP packet in a byte stream, until it ends."""
    while True:
        head = stream.read(4)
        if len(head) < 4:
            return
        (n,) = struct.unpack(">I", head)
        body = stream.read(n)
        if len(body) < n:
            return
        yield body[0], body


def without_limits(body):
    """A VERSION packet without the limits@openssh.com extension."""
    out, pos = [body[:5]], 5
    while pos < len(body):
        start = pos
        (nl,) = struct.unpack_from(">I", body, pos)
        name = body[pos + 4:pos + 4 + nl]
        pos += 4 + nl
        (dl,) = struct.unpack_from(">I", body, pos)
        pos += 4 + dl
        if name != b"limits@openssh.com":
            out.append(body[start:pos])
    return b"".join(out)


def main():
    summary_path = os.path.join(sys.argv[1], f"{os.getpid()}.json")
    argv = sys.argv[2:]
    child = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    lock = threading.Lock()
    outstanding = set()
    sizes = {"read": collections.Counter(), "write": collections.Counter()}
    in_flight = collections.Counter()  # requests in flight (the new one included) when one came

    def upstream():
        src = os.fdopen(0, "rb", buffering=1 << 16)
        for kind, body in packets(src):
            if kind >= 3:
                (rid,) = struct.unpack_from(">I", body, 1)
                with lock:
                    outstanding.add(rid)
                    if kind in (FXP_READ, FXP_WRITE):
                        in_flight[len(outstanding)] += 1
                if kind in (FXP_READ, FXP_WRITE):
                    (hl,) = struct.unpack_from(">I", body, 5)
                    at = 5 + 4 + hl + 8
                    if kind == FXP_READ:
                        sizes["read"][struct.unpack_from(">I", body, at)[0]] += 1
                    else:
                        sizes["write"][struct.unpack_from(">I", body, at)[0]] += 1
            child.stdin.write(struct.pack(">I", len(body)) + body)
            child.stdin.flush()
        child.stdin.close()

    t = threading.Thread(target=upstream, daemon=True)
    t.start()
    out = os.fdopen(1, "wb", buffering=0)
    for kind, body in packets(child.stdout):
        if kind == FXP_VERSION:
            body = without_limits(body)
        else:
            (rid,) = struct.unpack_from(">I", body, 1)
            with lock:
                outstanding.discard(rid)
        out.write(struct.pack(">I", len(body)) + body)
    child.wait()
    with open(summary_path, "w") as f:
        json.dump({k: dict(v) for k, v in sizes.items()} | {"in_flight": dict(in_flight)}, f)


if __name__ == "__main__":
    main()
