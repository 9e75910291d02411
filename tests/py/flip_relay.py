"""ProxyCommand for OpenSSH's client: relays stdin/stdout to HOST:PORT and flips one bit of the
first encrypted packet the client sends, at byte 4 of it (the first encrypted payload byte for
every cipher, past the packet length that some ciphers leave in clear), so that its MAC or tag
no longer matches. Usage: flip_relay.py HOST PORT"""
import os
import select
import socket
import struct
import sys

NEWKEYS = 21


class Flipper:
    """Follows the client's stream through the identification line and the plain packets up to
    its NEWKEYS, then changes the one byte."""

    def __init__(self):
        self.buf = b""  # what has been passed on but not yet parsed
        self.state = "ident"

    def feed(self, data):
        if self.state == "done":
            return data
        self.buf += data
        first_new = len(self.buf) - len(data)  # where `data` starts in buf
        out = bytearray(data)
        pos = 0  # the next unparsed byte of buf
        while self.state != "done":
            if self.state == "ident":
                nl = self.buf.find(b"\n", pos)
                if nl < 0:
                    break
                pos = nl + 1
                self.state = "plain"
            elif self.state == "plain":
                if len(self.buf) - pos < 6:
                    break
                (length,) = struct.unpack(">I", self.buf[pos:pos + 4])
                if len(self.buf) - pos < 4 + length:
                    break
                kind = self.buf[pos + 5]
                pos += 4 + length
                if kind == NEWKEYS:
                    self.state = "keyed"
            elif self.state == "keyed":
                # Had the byte come in an earlier piece, that call would have flipped it.
                at = pos + 4
                if at >= len(self.buf):
                    break
                out[at - first_new] ^= 0x01
                self.state = "done"
        self.buf = self.buf[pos:]
        return bytes(out)


def main():
    sock = socket.create_connection((sys.argv[1], int(sys.argv[2])))
    flipper = Flipper()
    stdin, stdout = sys.stdin.fileno(), sys.stdout.fileno()
    open_in = True
    while True:
        ready, _, _ = select.select([sock] + ([stdin] if open_in else []), [], [], 60)
        if not ready:
            return
        if stdin in ready:
            data = os.read(stdin, 65536)
            if not data:
                open_in = False
                sock.shutdown(socket.SHUT_WR)
            else:
                sock.sendall(flipper.feed(data))
        if sock in ready:
            data = sock.recv(65536)
            if not data:
                return
            os.write(stdout, data)


if __name__ == "__main__":
    main()
