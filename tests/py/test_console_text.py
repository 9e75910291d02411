"""What a client puts into console lines (paths, its version text, a user name) cannot start
lines of its own or send the operator's terminal a command: each console line stays one line,
with no control sequence but the server's own colours, and printable text arrives unchanged."""
import re

import paramiko
import pytest

from server_util import PASSWORD, USER, Server

# Paths of the client's choosing: a forged result line after a line feed or a carriage return,
# terminal commands (OSC window title ended by BEL, CSI clear screen and colour), C1 controls as
# UTF-8 (CSI U+009B, OSC U+009D, ST U+009C), bytes that are not UTF-8, DEL and backspaces.
FORGED_DIR = b"/x\n< Object deleted"
HOSTILE = [
    FORGED_DIR,
    b"/a\x1b]0;owned\x07\x1b[2J\x1b[31m",
    "/c1\u009b2J\u009d0;t\u009c".encode(),
    b"/bad\xff\xfe\x9b",
    b"/r\r! Error: forged",
    b"/d\x7f\x08\x08",
]
# The server's own colours (the only control sequences a line may hold).
STYLE = re.compile(r"\x1b\[(1|22|33|36|39|41|49|90|92|93)m")


class ConsoleServer(Server):
    """A server whose console lines are also kept as written (`raw`); `lines()` gives them with
    the server's colours taken out."""

    def __init__(self, tmp_path, **kw):
        self.raw = []
        super().__init__(tmp_path, **kw)

    def _pump(self):
        for raw in self.proc.stdout:
            line = raw.decode(errors="replace").rstrip("\n")
            with self._cv:
                self.raw.append(line)
                self._lines.append(STYLE.sub("", line))
                self._cv.notify_all()
        with self._cv:
            self._eof = True
            self._cv.notify_all()


@pytest.fixture(params=["plain", "colour"])
def server(request, tmp_path):
    if request.param == "plain":
        s = ConsoleServer(tmp_path)
    else:
        # Colour forced on although standard output is a pipe.
        s = ConsoleServer(tmp_path, extra=("--nocolor=false",), env={"FORCE_COLOR": "1", "TERM": "dumb"})
    s.colour = request.param == "colour"
    yield s
    s.stop()


def ignore_failure(op, *args):
    try:
        op(*args)
    except (IOError, UnicodeDecodeError):  # paramiko reads status texts as UTF-8
        pass


def test_client_text_stays_on_its_line(server):
    bad = paramiko.Transport(server.sock())
    try:
        bad.connect(username="u\x1b[2J\n< Object deleted", password="x")
    except paramiko.AuthenticationException:
        pass
    finally:
        bad.close()
    server.wait_line("127.0.0.1 failed to perform handshake: *")

    t = paramiko.Transport(server.sock())
    t.local_version = "SSH-2.0-Evil\x1b]0;owned\x07\x1b[2J"
    t.connect(username=USER, password=PASSWORD)
    sftp = paramiko.SFTPClient.from_transport(t)
    try:
        for path in HOSTILE:
            for op in (sftp.stat, sftp.listdir, sftp.remove):
                ignore_failure(op, path)
            ignore_failure(sftp.rename, path, path + b"2")
        # Created, then removed: the one real "< Object deleted" line (Windows refuses the name).
        try:
            sftp.mkdir(FORGED_DIR)
            sftp.rmdir(FORGED_DIR)
            deleted = 1
        except IOError:
            deleted = 0
        ignore_failure(sftp.stat, "/h\u00e9llo \u20ac \U0001f642")
    finally:
        sftp.close()
        t.close()
    server.wait_line("127.0.0.1 disconnected")
    assert server.interrupt() == 0

    if server.colour:
        assert all(STYLE.match(line) for line in server.raw if line), server.raw
    for line in server.raw:
        text = STYLE.sub("", line)
        assert "\x1b" not in text and "\r" not in text, line
        assert not any(0x80 <= ord(c) <= 0x9F or c == "\ufffd" for c in text), line
        assert re.match(r"(> |< |! |127\.0\.0\.1 |Velorinth|Listening on|[A-Z][a-z]+ [a-z ]+: )", text), line
    lines = server.lines()
    assert lines.count("< Object deleted") == deleted, lines
    assert not [l for l in lines if l.startswith("! Error: forged")], lines
    for want in ("> Stat /x\\n< Object deleted",
                 "> Stat /a\\x1b]0;owned\\a\\x1b[2J\\x1b[31m",
                 "> Stat /c1\\u009b2J\\u009d0;t\\u009c",
                 "> List /bad\\xff\\xfe\\x9b",
                 "> Move/rename /r\\r! Error: forged to /r\\r! Error: forged2",
                 "> Delete /d\\x7f\\b\\b",
                 "> Stat /h\u00e9llo \u20ac \U0001f642"):
        assert want in lines, (want, lines)
    assert any(l.startswith("127.0.0.1 failed to perform handshake: ") and "u\\x1b[2J\\n< Object deleted" in l
               for l in lines), lines
