"""What a running server holds, read from /proc: descriptors, threads and resident memory,
and whether the binary carries a sanitizer (whose memory figures say nothing of its own)."""
import functools
import os
import time

from conftest import WICKLITE_BIN, WINDOWS, wine_server_pid


@functools.cache
def sanitized():
    """True for a wicklite built with a sanitizer, whose resident memory is the sanitizer's
    (shadow memory, quarantine of freed blocks) and says nothing about the program's own."""
    with open(WICKLITE_BIN, "rb") as f:
        data = f.read()
    return b"__asan_init" in data or b"__tsan_init" in data


def resources(pid):
    """Open descriptors, threads and resident memory (KiB) of a process. For the Windows program
    under Wine the descriptors are the files and sockets the Wine server holds for it (one
    process runs in the prefix at a time here), without the server's pipes to each thread."""
    if WINDOWS:
        fd_dir = f"/proc/{wine_server_pid()}/fd"
        fds = 0
        for fd in os.listdir(fd_dir):
            try:
                fds += not os.readlink(f"{fd_dir}/{fd}").startswith(("pipe:", "anon_inode:"))
            except FileNotFoundError:  # closed since the listing
                pass
    else:
        fds = len(os.listdir(f"/proc/{pid}/fd"))
    status = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            status[key] = value.strip()
    return {"fds": fds, "threads": int(status["Threads"]), "rss_kib": int(status["VmRSS"].split()[0])}


def reset_peak_memory(pid):
    """Starts the peak resident memory of a process (peak_memory_kib) anew from its current one."""
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")


def peak_memory_kib(pid):
    """The peak resident memory of a process since its start or reset_peak_memory."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise AssertionError("no VmHWM")


def settled_resources(pid, want_fds=None, want_threads=None, timeout=20):
    """resources() once descriptors and threads have come down to the wanted figures (threads
    of ended connections take a moment to leave); the last reading when they do not."""
    deadline = time.monotonic() + timeout
    while True:
        r = resources(pid)
        ok = (want_fds is None or r["fds"] <= want_fds) and (want_threads is None or r["threads"] <= want_threads)
        if ok or time.monotonic() > deadline:
            return r
        time.sleep(0.1)
