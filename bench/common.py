"""What every part of the benchmark uses: the error that stops a run, the log line, running a
helper command, removing a tree."""
import os
import shlex
import shutil
import subprocess
import sys
import time

MIB = 1 << 20
GIB = 1 << 30


class BenchError(Exception):
    """A failed transfer, a wrong result or a missing program: the run stops."""


def log(msg):
    print(f"[bench {time.strftime('%H:%M:%S')}] {msg}", file=sys.stderr, flush=True)


def run(cmd, **kw):
    """Runs a helper command (key generation, openssl speed); gives its output."""
    r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=600, **kw)
    if r.returncode != 0:
        raise BenchError(f"{shlex.join(cmd)} failed ({r.returncode}): {r.stdout.decode()[-500:]}")
    return r.stdout.decode()


def rmtree(path):
    if os.path.isdir(path):
        shutil.rmtree(path)
    elif os.path.exists(path):
        os.remove(path)
