"""An upload that can be killed at a known moment, run as a child process:
upload_child.py PORT SOURCE CHUNKS PAUSE_AFTER

Uploads /up.bin to the server on 127.0.0.1:PORT from SOURCE in sequential 32 KiB WRITEs, each
waited for, printing "open" once the file is open and then the number of acknowledged bytes
after each. After PAUSE_AFTER acknowledgements it stops and waits for the end of its standard
input (0: never stops)."""
import hashlib
import socket
import sys

import paramiko

from server_util import PASSWORD, USER

UPLOAD_CHUNK = 32768


def upload_chunk(k):
    """Content of the k-th chunk of the upload (distinct per chunk)."""
    return (hashlib.sha256(str(k).encode()).digest() * (UPLOAD_CHUNK // 32 + 1))[:UPLOAD_CHUNK]


def upload(port, source, chunks, pause_after):
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.bind((source, 0))
    sock.connect(("127.0.0.1", port))
    t = paramiko.Transport(sock)
    t.connect(username=USER, password=PASSWORD)
    sftp = paramiko.SFTPClient.from_transport(t)
    f = sftp.open("/up.bin", "wb", bufsize=0)
    print("open", flush=True)
    for k in range(chunks):
        f.write(upload_chunk(k))  # unbuffered, not pipelined: returns once the server answered
        print((k + 1) * UPLOAD_CHUNK, flush=True)
        if k + 1 == pause_after:
            sys.stdin.read()


if __name__ == "__main__":
    port, source, chunks, pause_after = sys.argv[1:]
    upload(int(port), source, int(chunks), int(pause_after))
