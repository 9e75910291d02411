"""What the runs measured: one Row per workload and cipher, one Run per repetition and side."""
import dataclasses


@dataclasses.dataclass
class Run:
    wall: float                         # seconds
    cpu: float                          # server CPU seconds
    peak_kib: int                       # server peak resident memory
    client_cpu: float | None = None     # client CPU seconds, where measured
    load: float | None = None           # the 1-minute load average when the run ended
    sessions: list[float] | None = None  # a run of sessions in a row: each one's seconds

    def to_json(self):
        d = dataclasses.asdict(self)
        for k in ("client_cpu", "load", "sessions"):
            if d[k] is None:
                del d[k]
        return d


@dataclasses.dataclass
class Row:
    group: str                  # "ssh" or "sftp-layer"
    workload: str
    cipher: str
    amount: int
    unit: str
    bulk: bool
    runs: dict[str, list[Run]]  # by side, in the order the sides ran
    programs: dict[str, str] | None = None   # sftp -D: the program behind each side
    client: str = "OpenSSH sftp"
    link: str | None = None     # rows through the link relay: the link's label

    def to_json(self):
        d = {f.name: getattr(self, f.name) for f in dataclasses.fields(self)}
        d["runs"] = {side: [r.to_json() for r in runs] for side, runs in self.runs.items()}
        for k in ("programs", "link"):
            if d[k] is None:
                del d[k]
        return d
