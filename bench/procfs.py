"""Readings from /proc: CPU ticks, peak resident memory and the process tree of a server."""
import os
import resource
import threading

CLK_TCK = os.sysconf("SC_CLK_TCK")


def read_stat(pid):
    """(ppid, utime+stime, cutime+cstime) in clock ticks, or None when the process is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            data = f.read()
    except OSError:
        return None
    # The command name may hold spaces and parentheses: split after the last ')'.
    fields = data[data.rindex(")") + 2:].split()
    # fields[0] is field 3 (state); utime is field 14, stime 15, cutime 16, cstime 17.
    return int(fields[1]), int(fields[11]) + int(fields[12]), int(fields[13]) + int(fields[14])


def status_field(pid, key):
    """A numeric field of /proc/<pid>/status (VmHWM in kB, Threads), or None."""
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def _children(pid):
    """Pids of pid's live children, from the children lists of its threads; None when the
    kernel gives no such lists."""
    try:
        tids = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return []  # gone
    kids = []
    for tid in tids:
        try:
            with open(f"/proc/{pid}/task/{tid}/children") as f:
                kids.extend(int(w) for w in f.read().split())
        except FileNotFoundError:
            if not os.path.exists(f"/proc/{pid}/task/{tid}"):
                continue  # the thread ended
            return None
        except OSError:
            continue
    return kids


def _descendants_by_scan(root):
    parent = {}
    for name in os.listdir("/proc"):
        if name.isdigit():
            st = read_stat(int(name))
            if st:
                parent[int(name)] = st[0]
    out, frontier = [], {root}
    while frontier:
        kids = {p for p, pp in parent.items() if pp in frontier}
        out.extend(kids)
        frontier = kids
    return out


def descendants(root):
    """Pids of every live descendant of root.

    From the children lists of the tree's own threads: a few small reads, where a scan of
    every process's stat takes about 10 ms on a busy machine, on the benchmark's core (the
    clients' core when pinned), ten times a second while a run goes on; the scan is the
    fallback for a kernel without those lists.
    """
    out, frontier = [], [root]
    while frontier:
        kids = []
        for pid in frontier:
            got = _children(pid)
            if got is None:
                return _descendants_by_scan(root)
            kids.extend(got)
        out.extend(kids)
        frontier = kids
    return out


def reset_peak_memory(pid):
    """Resets the peak resident set size (VmHWM) of a process ("5" to clear_refs)."""
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")


def children_cpu():
    """User + system seconds of every child this process has reaped so far (the clients)."""
    ru = resource.getrusage(resource.RUSAGE_CHILDREN)
    return ru.ru_utime + ru.ru_stime


class MemorySampler:
    """Peak resident memory of a server while a run goes on.

    Every 0.1 s it sums VmHWM (the peak resident set of each process so far) over the server
    processes alive at that moment and keeps the largest sum. Which processes count depends
    on the server (its memory_pids()): for wicklite the one process (its peak is reset before
    the run), for OpenSSH the per-connection processes below the listener (sshd monitor,
    network child, sftp-server), which are new for every run. Both sides pay the same /proc
    scan, so the sampling disturbs them alike.
    """

    def __init__(self, server):
        self.server = server
        self.peak_kib = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._loop, daemon=True)

    def _sample(self):
        pids = self.server.memory_pids()
        total = sum(v for v in (status_field(p, "VmHWM") for p in pids) if v)
        self.peak_kib = max(self.peak_kib, total)

    def _loop(self):
        while not self._stop.wait(0.1):
            self._sample()

    def __enter__(self):
        self._sample()
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()
        self._sample()
