"""The workloads: what a run transfers or lists, how much that is, and how its result is checked.

A workload is a list of client-neutral steps (clients.py turns them into each client's
commands) with a preparation, a check and the amount one run moves.
"""
import dataclasses
import os
import shutil
from typing import Callable

import testhelpers
from common import MIB, BenchError, log, rmtree

WORKLOADS = ["session", "download", "upload", "put-r", "get-r", "ls-l"]


@dataclasses.dataclass(frozen=True)
class Step:
    op: str           # pwd, get, put, get-r, put-r, ls-l
    remote: str = ""  # relative to the served tree
    local: str = ""   # absolute


@dataclasses.dataclass(frozen=True)
class Workload:
    name: str
    steps: list[Step]
    prepare: Callable[[], None]    # before and after each run: removes what a run leaves
    check: Callable[[str], None]   # given the client's output; raises BenchError
    amount: int                    # bytes for MiB/s, else the count in `unit`
    unit: str
    bulk: bool                     # server cost per GiB moved rather than per run
    repeat: int = 1                # client sessions in a row per run, each timed (session)


def write_random_file(path, size):
    # Random bytes: a block written at the wrong offset cannot go unnoticed in the comparison.
    chunk = 4 * MIB
    with open(path, "wb") as f:
        left = size
        while left > 0:
            n = min(chunk, left)
            f.write(os.urandom(n))
            left -= n


def check_tree(path, source):
    """Every file of source arrived in path with the same bytes, and nothing else."""
    names = sorted(os.listdir(path)) if os.path.isdir(path) else []
    want = sorted(os.listdir(source))
    if names != want:
        raise BenchError(f"{path}: {len(names)} files, expected the {len(want)} of {source}")
    for n in names:
        if not testhelpers.same_file(os.path.join(path, n), os.path.join(source, n)):
            raise BenchError(f"{path}/{n} differs from {source}/{n}")


class Fixture:
    """The served tree and the client's tree, made once for the whole run."""

    def __init__(self, base, s):
        self.served = os.path.join(base, "served")
        self.client = os.path.join(base, "client")
        os.makedirs(self.served)
        os.makedirs(self.client)
        self.size = s.size_mb * MIB
        self.files = s.files
        self.file_size = s.file_kb * 1024
        self.ls_files = s.ls_files
        self.sessions = s.sessions
        need = set(s.workloads)
        if need & {"download", "upload"} or s.sftp_layer or s.floor:
            log(f"making the {s.size_mb} MiB file")
            write_random_file(os.path.join(self.served, "big.bin"), self.size)
            shutil.copyfile(os.path.join(self.served, "big.bin"),
                            os.path.join(self.client, "big_src.bin"))
        if need & {"put-r", "get-r"}:
            log(f"making {self.files} files of {s.file_kb} KiB")
            for d in (os.path.join(self.served, "many"), os.path.join(self.client, "many_src")):
                os.makedirs(d)
                for i in range(self.files):
                    with open(os.path.join(d, f"f{i:05d}.dat"), "wb") as f:
                        f.write(os.urandom(self.file_size))
        if "ls-l" in need:
            log(f"making a directory of {self.ls_files} files")
            d = os.path.join(self.served, "wide")
            os.makedirs(d)
            for i in range(self.ls_files):
                open(os.path.join(d, f"entry_{i:06d}.txt"), "wb").close()

    def timeout(self):
        """Seconds one run may take. Generous: a 1 GiB transfer at 10 MiB/s still fits."""
        return 120 + self.size / (10 * MIB) + self.files / 20 + self.ls_files / 200

    def workload(self, name):
        c, sv = self.client, self.served
        nothing = lambda: None  # noqa: E731
        if name == "session":
            # Sessions in a row, each timed: their spread shows a stall that hits some only.
            n = self.sessions
            return Workload(name, [Step("pwd")], nothing, lambda out: None, n, "sessions/s", False,
                            repeat=n)
        if name == "download":
            dst = os.path.join(c, "dl.bin")
            return Workload(name, [Step("get", "big.bin", dst)], lambda: rmtree(dst),
                            lambda out: self._same(dst, os.path.join(sv, "big.bin")),
                            self.size, "MiB/s", True)
        if name == "upload":
            src, dst = os.path.join(c, "big_src.bin"), os.path.join(sv, "up.bin")
            return Workload(name, [Step("put", "up.bin", src)], lambda: rmtree(dst),
                            lambda out: self._same(dst, src), self.size, "MiB/s", True)
        if name == "put-r":
            dst = os.path.join(sv, "many_up")
            return Workload(name, [Step("put-r", "many_up", os.path.join(c, "many_src"))],
                            lambda: rmtree(dst),
                            lambda out: check_tree(dst, os.path.join(c, "many_src")),
                            self.files, "files/s", False)
        if name == "get-r":
            dst = os.path.join(c, "many_dl")
            return Workload(name, [Step("get-r", "many", dst)], lambda: rmtree(dst),
                            lambda out: check_tree(dst, os.path.join(sv, "many")),
                            self.files, "files/s", False)
        if name == "ls-l":
            return Workload(name, [Step("ls-l", "wide")], nothing, self._listed,
                            self.ls_files, "entries/s", False)
        raise BenchError(f"unknown workload {name}")

    @staticmethod
    def _same(copy, original):
        """Compares a transferred file with its source, then removes the copy."""
        ok = os.path.isfile(copy) and testhelpers.same_file(copy, original)
        rmtree(copy)
        if not ok:
            raise BenchError(f"{copy} differs from {original}")

    def _listed(self, out):
        n = sum(1 for line in out.splitlines() if "entry_" in line)
        if n != self.ls_files:
            raise BenchError(f"ls -l showed {n} entries, expected {self.ls_files}")
