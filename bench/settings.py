"""The run's settings, read from the environment (the list is in bench/bench.py's docstring)."""
import dataclasses
import os
import shlex
from typing import NamedTuple

from common import BenchError
from workloads import WORKLOADS


class Cipher(NamedTuple):
    label: str          # the name in the tables
    name: str           # what the client asks for (sftp -c)
    mac: str | None     # None for the AEAD ciphers


CIPHERS = [
    Cipher("aes128-gcm", "aes128-gcm@openssh.com", None),
    Cipher("chacha20-poly1305", "chacha20-poly1305@openssh.com", None),
    Cipher("aes128-ctr", "aes128-ctr", "hmac-sha2-256-etm@openssh.com"),
]
class Link(NamedTuple):
    """A link emulated by bench/link_relay.cpp, and the bulk file its rows move."""
    rtt_ms: float
    mbit: float
    size_mb: int

    @property
    def label(self):
        return f"{self.rtt_ms:g} ms / {self.mbit:g} Mbit/s"


# RTT_MS:MBIT:MB words of BENCH_LINKS: sizes that keep a run at a few seconds at the link's rate.
LINKS = "2:1000:384,30:200:96"
LINKS_QUICK = "2:1000:48,30:200:12"


def parse_links(text):
    """BENCH_LINKS: "0" for none, else comma-separated RTT_MS:MBIT[:MB] (MB: the bulk file)."""
    if text.strip() == "0":
        return []
    out = []
    for word in (w.strip() for w in text.split(",") if w.strip()):
        parts = word.split(":")
        try:
            if len(parts) not in (2, 3):
                raise ValueError
            rtt, mbit = float(parts[0]), float(parts[1])
            # Default size: about three seconds at the link's rate.
            mb = int(parts[2]) if len(parts) == 3 else max(8, int(mbit / 8 * 3))
            if rtt < 0 or mbit <= 0 or mb < 1:
                raise ValueError
        except ValueError:
            raise BenchError(f"BENCH_LINKS: {word!r} is not RTT_MS:MBIT[:MB]") from None
        out.append(Link(rtt, mbit, mb))
    return out


CLIENT_NAMES = ["openssh", "psftp", "rclone", "paramiko", "openssh-large", "rclone-large"]

# The microbenchmarks of the three cipher set-ups above (BENCH_MICRO_FILTER=. runs them all).
MICRO_FILTER = r"aes128-gcm|chacha20-poly1305|aes128-ctr\+hmac-sha2-256-etm"


@dataclasses.dataclass
class Settings:
    quick: bool
    size_mb: int
    reps: int
    files: int
    file_kb: int
    ls_files: int
    sessions: int            # sessions in a row per run of the session workload
    sftp_layer: bool
    inflight: bool
    micro: bool
    micro_filter: str
    b_kind: str              # "wicklite", or "sshd" for a dry run of the harness
    a_bin: str               # side A is this wicklite build instead of sshd (A/B of two builds)
    wicklite_bin: str
    wicklite_args: list[str]
    wicklite_env: list[str]  # NAME=VALUE words for the wicklite sides only
    sftp_args: list[str]
    tools_dir: str
    build_dir: str
    tmp: str
    keep: bool
    out: str
    ciphers: list[Cipher]
    workloads: list[str]
    clients: list[str]       # empty: every client
    pin_cores: tuple[int, int] | None   # (server core, client core), or None: unpinned
    rclone_serve: bool       # a peer side: `rclone serve sftp`
    wine: bool               # a side: the Windows build under Wine
    wine_exe: str
    floor: bool              # the server CPU floor (seal_floor)
    links: list[Link]        # rows through link_relay; empty: none

    @property
    def pin(self):
        return self.pin_cores is not None

    def server_prefix(self):
        """The command prefix that pins a server (nothing when unpinned)."""
        return ("taskset", "-c", str(self.pin_cores[0])) if self.pin else ()

    def client_prefix(self):
        """The command prefix that pins a client, with the benchmark itself."""
        return ("taskset", "-c", str(self.pin_cores[1])) if self.pin else ()

    def to_json(self):
        return dataclasses.asdict(self)


def _int(name, default):
    v = os.environ.get(name, "")
    return int(v) if v.strip() else default


def _names(name):
    return [w.strip() for w in os.environ.get(name, "").split(",") if w.strip()]


def parse_pin(text):
    """BENCH_PIN: empty or "0" unpinned, "1" the servers on core 0 and the clients on core 1,
    "S,C" the servers on core S and the clients on core C."""
    text = text.strip()
    if text in ("", "0"):
        return None
    if text == "1":
        return (0, 1)
    try:
        server, client = (int(w) for w in text.split(","))
        if server < 0 or client < 0:
            raise ValueError
    except ValueError:
        raise BenchError(f"BENCH_PIN: {text!r} is not 1 or SERVER_CORE,CLIENT_CORE") from None
    return (server, client)


def from_env():
    env = os.environ.get
    quick = env("BENCH_QUICK", "") == "1"
    ciphers, workloads = _names("BENCH_CIPHERS"), _names("BENCH_WORKLOADS")
    s = Settings(
        quick=quick,
        size_mb=_int("BENCH_SIZE_MB", 32 if quick else 1024),
        reps=_int("BENCH_REPS", 2 if quick else 3),
        files=_int("BENCH_FILES", 200 if quick else 2000),
        file_kb=_int("BENCH_FILE_KB", 4),
        ls_files=_int("BENCH_LS_FILES", 5000 if quick else 50000),
        sessions=_int("BENCH_SESSIONS", 20),
        sftp_layer=env("BENCH_SFTP_LAYER", "1") != "0",
        inflight=env("BENCH_INFLIGHT", "1") != "0",
        micro=env("BENCH_MICRO", "1") != "0",
        micro_filter=env("BENCH_MICRO_FILTER", MICRO_FILTER),
        b_kind=env("BENCH_B", "wicklite"),
        a_bin=env("BENCH_A_BIN", ""),
        wicklite_bin=env("WICKLITE_BIN", ""),
        wicklite_args=shlex.split(env("BENCH_WICKLITE_ARGS", "")),
        wicklite_env=shlex.split(env("BENCH_WICKLITE_ENV", "")),
        sftp_args=shlex.split(env("BENCH_SFTP_ARGS", "")),
        tools_dir=env("WICKLITE_TOOLS_DIR", ""),
        build_dir=env("WICKLITE_BUILD_DIR", ""),
        tmp=env("BENCH_TMP", "/dev/shm"),
        keep=env("BENCH_KEEP", "") == "1",
        out=env("BENCH_OUT", ""),
        ciphers=[c for c in CIPHERS if not ciphers or c.label in ciphers],
        workloads=[w for w in WORKLOADS if not workloads or w in workloads],
        clients=_names("BENCH_CLIENTS"),
        pin_cores=parse_pin(env("BENCH_PIN", "")),
        rclone_serve=env("BENCH_RCLONE_SERVE", "1") != "0",
        wine=env("BENCH_WINE", "") == "1",
        wine_exe=env("BENCH_WINE_EXE", ""),
        floor=env("BENCH_FLOOR", "1") != "0",
        links=parse_links(env("BENCH_LINKS", "") or (LINKS_QUICK if quick else LINKS)),
    )
    if s.b_kind not in ("wicklite", "sshd"):
        raise BenchError("BENCH_B must be wicklite or sshd")
    if s.a_bin and not os.access(s.a_bin, os.X_OK):
        raise BenchError(f"BENCH_A_BIN: {s.a_bin} is not a program")
    if any("=" not in w for w in s.wicklite_env):
        raise BenchError("BENCH_WICKLITE_ENV takes NAME=VALUE words")
    unknown = set(s.clients) - set(CLIENT_NAMES)
    if unknown:
        raise BenchError(f"BENCH_CLIENTS: unknown {', '.join(sorted(unknown))}")
    if not s.ciphers or not s.workloads or s.reps < 1 or s.sessions < 1:
        raise BenchError("nothing to run: check BENCH_CIPHERS, BENCH_WORKLOADS, BENCH_REPS, "
                         "BENCH_SESSIONS")
    return s
