"""The serve run: listening line, statistics after Ctrl+C, --nolog silence, bind failures."""
import base64
import hashlib
import os
import re
import subprocess
import signal
import socket
import time

import paramiko
import pytest

from conftest import WINDOWS, free_port
from proc_util import resources, sanitized, settled_resources
from server_util import Server, make_file

BANNER = "Velorinth Wickerlight! v3.0.3"
# The host key's line: "SHA256:" and 43 characters of unpadded base64 (a 32-byte digest).
HOST_KEY = re.compile(r"Host key: ECDSA SHA256:[A-Za-z0-9+/]{43}")
BIND_FAIL = "Failed to bind and listen (consider using a different --bindto parameter): "


def report(ok=0, ko=0, up=0, dn=0, bytes_up="0 B", bytes_dn="0 B"):
    return [
        f"Served client sessions: {ok}",
        f"Failed client sessions: {ko}",
        f"Uploaded files:         {up}",
        f"Downloaded files:       {dn}",
        f"Uploaded data:          {bytes_up}",
        f"Downloaded data:        {bytes_dn}",
    ]


def test_report_without_clients_and_a_second_interrupt_ignored(server):
    server.proc.send_signal(signal.SIGINT)
    server.proc.send_signal(signal.SIGINT)
    assert server.wait_exit() == 0, server.stderr().decode()
    lines = server.lines()
    assert HOST_KEY.fullmatch(lines[1]), lines
    assert lines[:1] + lines[2:] == [BANNER, f"Listening on 127.0.0.1:{server.port}"] + report()


def host_key_line(server):
    return next(l for l in server.lines() if l.startswith("Host key: "))


def test_host_key_fingerprint_is_the_one_clients_compute(server, tmp_path):
    fingerprint = host_key_line(server).removeprefix("Host key: ECDSA ")
    # OpenSSH's client: the key as ssh-keyscan is shown it, fingerprinted by ssh-keygen.
    scan = subprocess.run(["ssh-keyscan", "-t", "ecdsa", "-p", str(server.port), "127.0.0.1"],
                          capture_output=True, text=True, timeout=60)
    listed = subprocess.run(["ssh-keygen", "-l", "-E", "sha256", "-f", "-"], input=scan.stdout,
                            capture_output=True, text=True, timeout=60)
    assert listed.stdout.split() == ["256", fingerprint, f"[127.0.0.1]:{server.port}", "(ECDSA)"], (scan, listed)
    # paramiko's view of the key it was shown in a login.
    t = server.transport()
    blob = t.get_remote_server_key().asbytes()
    t.close()
    assert fingerprint == "SHA256:" + base64.b64encode(hashlib.sha256(blob).digest()).decode().rstrip("=")
    # A new start, a new key.
    again = Server(tmp_path)
    try:
        assert HOST_KEY.fullmatch(host_key_line(again)) and host_key_line(again) != host_key_line(server)
    finally:
        again.stop()


def test_report_counts_one_upload_and_one_failed_handshake(server, tmp_path):
    server.connect_and_leave("127.0.0.3")  # a failed handshake
    server.wait_line("127.0.0.3 failed to perform handshake: EOF")
    # Another address is admitted only once that connection has been counted and counted down.
    for _ in range(100):
        try:
            t, sftp = server.sftp("127.0.0.2")
            break
        except paramiko.SSHException:
            time.sleep(0.1)
    sftp.put(str(make_file(tmp_path / "up.bin", 1500)), "/up.bin")
    sftp.close()
    server.wait_line("127.0.0.2 disconnected")
    t.close()
    assert server.interrupt() == 0, server.stderr().decode()
    assert server.lines()[-6:] == report(ok=1, ko=1, up=1, bytes_up="1.5 kB")
    assert (server.dir / "up.bin").stat().st_size == 1500


def test_nolog_writes_nothing_at_all(tmp_path):
    server = Server(tmp_path, extra=["--nolog"], wait_listening=False)
    try:
        for _ in range(100):
            try:
                server.sock().close()
                break
            except OSError:
                time.sleep(0.1)
        t, sftp = server.sftp()
        sftp.listdir("/")
        t.close()
        assert server.interrupt() == 0, server.stderr().decode()
        assert server.lines() == []
        assert server.stderr() == b""
    finally:
        server.stop()


def test_bind_failures_end_with_exit_code_1_and_no_report(tmp_path):
    busy = socket.socket()
    busy.bind(("127.0.0.1", 0))
    busy.listen()
    try:
        for bindto in [f"127.0.0.1:{busy.getsockname()[1]}", f"[::1]:{free_port()}", "127.0.0.1",
                       "no-such-host.invalid:2222", "127.0.0.1:99999"]:
            server = Server(tmp_path, bindto=bindto, wait_listening=False)
            try:
                assert server.wait_exit() == 1, bindto
                lines = server.lines()
                assert len(lines) == 2 and lines[0] == BANNER, (bindto, lines)
                assert lines[1].startswith(BIND_FAIL), (bindto, lines)
            finally:
                server.stop()
    finally:
        busy.close()


def test_crypto_library_reads_no_configuration_file(tmp_path):
    # Read, this configuration would leave the crypto library with no algorithm at all (only
    # the null provider), and no session could start.
    conf = tmp_path / "openssl.cnf"
    conf.write_text("openssl_conf = init\n[init]\nproviders = providers\n"
                    "[providers]\nnull = null_provider\n[null_provider]\nactivate = 1\n")
    server = Server(tmp_path, env={"OPENSSL_CONF": str(conf)})
    try:
        t, sftp = server.sftp()
        sftp.put(str(make_file(tmp_path / "up.bin", 1000)), "/up.bin")
        t.close()
        assert server.interrupt() == 0, server.stderr().decode()
        assert (server.dir / "up.bin").stat().st_size == 1000
    finally:
        server.stop()


def test_host_name_resolving_to_ipv4(tmp_path):
    port = free_port()
    server = Server(tmp_path, bindto=f"localhost:{port}", wait_listening=False)
    try:
        server.wait_line(f"Listening on 127.0.0.1:{port}")
    finally:
        server.stop()


def test_accepted_connections_keep_alive_every_15_seconds(server):
    s = server.sock()
    try:
        assert s.recv(64).startswith(b"SSH-2.0-")
        out = subprocess.run(["ss", "-tno", "state", "established", f"( sport = :{server.port} )"],
                             capture_output=True, text=True, check=True).stdout
        timer = re.search(r"timer:\(keepalive,(\d+)sec", out)
        assert timer and 10 <= int(timer.group(1)) <= 15, out
    finally:
        s.close()


# Pauses between failed accepts double from 5 ms to at most 1 s: eight steps below a second
# (1.3 s in all), then one a second.
ACCEPT_RAMP = 8


@pytest.mark.skipif(sanitized(), reason="the sanitizers' own memory probes need free descriptors, "
                    "so a sanitized server reports false findings while every descriptor is taken")
@pytest.mark.parametrize("then", ["recover", "interrupt"])
def test_accept_failures_back_off_and_accepting_goes_on(tmp_path, then):
    # With few file descriptors, accepting fails while connections hold them all.
    if WINDOWS:
        pytest.skip("Windows has no descriptor limit to exhaust; under Wine the accepted sockets are the Wine "
                    "server's, and lowering its limit makes Wine lose refused connections and word the error")
    server = Server(tmp_path, prefix=["prlimit", "--nofile=12:12"])
    idle = resources(server.proc.pid)
    held = []

    def failed():
        return sum(l.startswith("Failed to accept connection: ") for l in server.lines())

    try:
        for _ in range(12):
            held.append(server.sock())
        server.wait_line("Failed to accept connection: *")
        assert "Too many open files" in next(l for l in server.lines() if l.startswith("Failed to accept"))
        # The failure lasts while the connections are held: the listener backs off instead of
        # spinning, one line per pause.
        start, before = time.monotonic(), failed()
        time.sleep(2)
        elapsed, lines = time.monotonic() - start, failed() - before
        assert lines <= ACCEPT_RAMP + int(elapsed) + 1, (lines, elapsed)
        if then == "interrupt":
            assert server.interrupt() == 0
            assert server.lines()[-6:] == report()
            return
        for s in held:
            s.close()
        held.clear()
        # Each held connection is accepted in the end and fails its handshake. Under the limit
        # of 12 the session needs descriptors they hold: it starts once all of them are free.
        server.wait_line("127.0.0.1 failed to perform handshake: *", count=12)
        assert settled_resources(server.proc.pid, want_fds=idle["fds"])["fds"] == idle["fds"]
        t, sftp = server.sftp()
        assert sftp.listdir("/") == []
        t.close()
    finally:
        for s in held:
            s.close()
        server.stop()
