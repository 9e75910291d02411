"""The served tree of the hostile-peer, fault and load tests: a few files to leave alone, and
a snapshot of everything under a root to compare before and after."""
import hashlib
import os


def seed_tree(root):
    """A few files and directories for the tests to leave alone."""
    (root / "docs").mkdir(exist_ok=True)
    (root / "docs" / "a.txt").write_bytes(b"alpha\n" * 100)
    (root / "keep.bin").write_bytes(bytes(range(256)) * 64)
    (root / "empty").mkdir(exist_ok=True)


def tree_snapshot(root):
    """{relative path: sha256 of the content, or "dir"} for everything under root."""
    snap = {}
    for dirpath, dirnames, filenames in os.walk(root):
        rel = os.path.relpath(dirpath, root)
        for d in dirnames:
            snap[os.path.normpath(os.path.join(rel, d))] = "dir"
        for f in filenames:
            with open(os.path.join(dirpath, f), "rb") as fh:
                snap[os.path.normpath(os.path.join(rel, f))] = hashlib.sha256(fh.read()).hexdigest()
    return snap
