"""Drives OpenSSH's sftp client in batch mode against the stdio SFTP test server."""
import os
import subprocess

from conftest import tool


def run_batch(served, commands, cwd, readonly=False, sftp_args=(), timeout=300, server=None):
    """Runs `sftp -b` with the commands against a server for `served` (or against the server
    command `server` when given).

    Gives the finished process; its stderr holds the client's errors and the server's
    console lines (the server writes its log to standard error)."""
    if server is None:
        server = [tool("sftp_stdio_server"), str(served)]
        if readonly:
            server.append("--readonly")
    batch = os.path.join(str(cwd), "batch.txt")
    with open(batch, "w") as f:
        f.write("\n".join(commands) + "\n")
    cmd = ["sftp", "-b", batch, *sftp_args, "-D", " ".join(server)]
    proc = subprocess.Popen(cmd, cwd=str(cwd), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        out, err = proc.communicate(timeout=timeout)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    return subprocess.CompletedProcess(cmd, proc.returncode, out, err)
