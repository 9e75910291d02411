#!/usr/bin/python3
"""The benchmark's paramiko client: one SFTP session that runs the given steps in order.

  paramiko_client.py --host H --port P --user U [--key FILE] --cipher C [--mac M] OP REMOTE LOCAL ...

The password comes from $BENCH_PASSWORD when there is no --key. Steps are triples (op, remote
path, local path; "-" for none) with op one of pwd, get, put, get-r, put-r, ls-l; trees are
flat directories of files, as the benchmark makes them. A listing prints one long line per
entry.
"""
import argparse
import os
import socket
import sys

import paramiko


def tree_get(sftp, remote, local):
    os.makedirs(local)
    for name in sftp.listdir(remote):
        sftp.get(f"{remote}/{name}", os.path.join(local, name))


def tree_put(sftp, local, remote):
    sftp.mkdir(remote)
    for name in sorted(os.listdir(local)):
        sftp.put(os.path.join(local, name), f"{remote}/{name}")


def main():
    ap = argparse.ArgumentParser()
    for opt in ("--host", "--port", "--user", "--cipher"):
        ap.add_argument(opt, required=True)
    ap.add_argument("--key")
    ap.add_argument("--mac")
    ap.add_argument("steps", nargs="*")
    a = ap.parse_args()
    if len(a.steps) % 3:
        ap.error("steps come in triples: op remote local")
    sock = socket.create_connection((a.host, int(a.port)), timeout=30)
    t = paramiko.Transport(sock)
    opts = t.get_security_options()
    opts.ciphers = (a.cipher,)
    if a.mac:
        opts.digests = (a.mac,)
    try:
        if a.key:
            t.connect(username=a.user, pkey=paramiko.Ed25519Key.from_private_key_file(a.key))
        else:
            t.connect(username=a.user, password=os.environ["BENCH_PASSWORD"])
        sftp = paramiko.SFTPClient.from_transport(t)
        for i in range(0, len(a.steps), 3):
            op, remote, local = a.steps[i:i + 3]
            if op == "pwd":
                print(sftp.normalize("."))
            elif op == "get":
                sftp.get(remote, local)
            elif op == "put":
                sftp.put(local, remote)
            elif op == "get-r":
                tree_get(sftp, remote, local)
            elif op == "put-r":
                tree_put(sftp, local, remote)
            elif op == "ls-l":
                for attr in sftp.listdir_attr(remote):
                    print(attr.longname or attr.filename)
            else:
                ap.error(f"unknown step {op}")
        sftp.close()
    finally:
        t.close()


if __name__ == "__main__":
    sys.exit(main())
