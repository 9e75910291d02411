"""An upload over `ssh -s sftp` that can be killed at a known moment, run as a child process
whose standard input and output are ssh's output and input: ssh_upload_child.py CHUNKS

Opens up.bin for writing and uploads CHUNKS chunks of upload_child.upload_chunk in sequential
WRITEs, each waited for, printing the number of acknowledged bytes on standard error after
each; then waits, the file still open, until it is killed."""
import os
import signal
import sys

from sftp_wire_util import (FXF_CREAT, FXF_TRUNC, FXF_WRITE, FXP_INIT, FXP_OPEN, FXP_STATUS, FXP_VERSION, handle_of,
                            read_sftp_packet, sftp_packet, status_of)
from upload_child import UPLOAD_CHUNK, upload_chunk

FXP_WRITE = 6


class Pipe:
    """The SFTP stream: ssh's output to read, ssh's input to write."""

    def recv(self, n):
        return os.read(0, n)

    def sendall(self, data):
        while data:
            data = data[os.write(1, data):]


def main(chunks):
    ch = Pipe()
    ch.sendall(sftp_packet(FXP_INIT, None, 3))
    assert read_sftp_packet(ch)[0] == FXP_VERSION
    ch.sendall(sftp_packet(FXP_OPEN, 1, "up.bin", FXF_WRITE | FXF_CREAT | FXF_TRUNC, 0))
    handle = handle_of(*read_sftp_packet(ch))
    for k in range(chunks):
        ch.sendall(sftp_packet(FXP_WRITE, 2 + k, handle, ("q", k * UPLOAD_CHUNK), upload_chunk(k)))
        kind, body = read_sftp_packet(ch)
        assert kind == FXP_STATUS and status_of(body)[1] == 0, status_of(body)
        print((k + 1) * UPLOAD_CHUNK, file=sys.stderr, flush=True)
    signal.pause()


if __name__ == "__main__":
    main(int(sys.argv[1]))
