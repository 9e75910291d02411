"""OpenSSH's own sshd with its sftp-server on a free loopback port, as the reference that a test
compares wicklite's outcomes with: public-key login for the user running the tests, the
sftp-server starting in its own served directory (clients use relative paths to stay in it)."""
import os
import pwd
import shutil
import socket
import subprocess
import time

from conftest import free_port

SSHD = "/usr/sbin/sshd"
SFTP_SERVER = "/usr/lib/openssh/sftp-server"


def available():
    return all(os.path.exists(p) for p in (SSHD, SFTP_SERVER)) and shutil.which("ssh-keygen") is not None


def write_config(path, port, hostkey, pidfile, authorized_keys, subsystem):
    """An sshd configuration for a server on 127.0.0.1:port that lets the keys in authorized_keys
    log in and nothing else, and runs `subsystem` as its "sftp" subsystem."""
    with open(path, "w") as f:
        f.write(f"""\
ListenAddress 127.0.0.1:{port}
HostKey {hostkey}
PidFile {pidfile}
AuthorizedKeysFile {authorized_keys}
UsePAM no
StrictModes no
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
UseDNS no
PrintMotd no
PrintLastLog no
X11Forwarding no
AllowTcpForwarding no
AllowAgentForwarding no
MaxStartups 100
# sshd starts the subsystem through the user's shell; bash run by sshd would source ~/.bashrc
# (on a developer machine that can cost more CPU than the session itself). A shell level of 2
# keeps it from doing so, so that what is measured is sshd and sftp-server.
SetEnv SHLVL=1
LogLevel ERROR
Subsystem sftp {subsystem}
""")


class OpenSshServer:
    def __init__(self, tmp_path):
        self.work = tmp_path / "sshd"
        self.work.mkdir()
        self.dir = tmp_path / "served"
        self.dir.mkdir(exist_ok=True)
        self.port = free_port()
        self.user = pwd.getpwuid(os.getuid()).pw_name
        self.key = self.work / "client_key"
        host = self.work / "host_key"
        for path, kind in ((host, "ecdsa"), (self.key, "ed25519")):
            subprocess.run(["ssh-keygen", "-q", "-t", kind, "-N", "", "-f", str(path)], check=True, timeout=30)
        # The privilege separation directory that sshd insists on (normally made by the package).
        os.makedirs("/run/sshd", mode=0o755, exist_ok=True)
        cfg = self.work / "sshd_config"
        write_config(cfg, self.port, host, self.work / "sshd.pid", f"{self.key}.pub", f"{SFTP_SERVER} -d {self.dir}")
        self.log = open(self.work / "sshd.log", "wb")
        self.proc = subprocess.Popen([SSHD, "-D", "-e", "-f", str(cfg)], stdin=subprocess.DEVNULL,
                                     stdout=self.log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 20
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                break
            except OSError:
                if self.proc.poll() is not None or time.monotonic() > deadline:
                    self.stop()
                    raise AssertionError(f"sshd did not start: {(self.work / 'sshd.log').read_text()}")
                time.sleep(0.05)

    def ssh_args(self):
        """ssh's command line up to the destination, logged in."""
        return ["ssh", "-p", str(self.port), "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
                "-o", "ConnectTimeout=10", "-o", "BatchMode=yes", "-o", "IdentitiesOnly=yes", "-o", "LogLevel=ERROR",
                "-i", str(self.key), f"{self.user}@127.0.0.1"]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(10)
        self.log.close()
