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
        self.buf = b""
        self.state = "ident"
        self.offset = 0  # bytes of the stream already passed on

    def feed(self, data):
        if self.state == "done":
            return data
        start = self.offset
        self.buf += data
        out = bytearray(data)
        pos = 0  # position in buf of the next unparsed byte; buf starts at stream offset `base`
        base = start - (len(self.buf) - len(data))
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
                target = base + pos + 4  # stream offset of the byte to flip
                if target >= start + len(data):
                    break
                out[target - start] ^= 0x01
                self.state = "done"
        self.buf = self.buf[pos:]
        self.offset += len(data)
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
