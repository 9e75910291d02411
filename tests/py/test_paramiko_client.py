"""paramiko's SSHClient as people use it: it offers a key first and then the password, and
asks for the "ssh-userauth" service again before each method."""
import io

import paramiko
import pytest
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ed25519

from server_util import PASSWORD, USER


@pytest.fixture
def server(server):
    (server.dir / "a.txt").write_text("a")
    (server.dir / "sub").mkdir()
    return server


def new_key(kind):
    if kind == "rsa":
        return paramiko.RSAKey.generate(2048)
    pem = ed25519.Ed25519PrivateKey.generate().private_bytes(
        serialization.Encoding.PEM, serialization.PrivateFormat.OpenSSH, serialization.NoEncryption())
    return paramiko.Ed25519Key(file_obj=io.StringIO(pem.decode()))


@pytest.mark.parametrize("kind", ["ed25519", "rsa"])
def test_key_refused_then_password_lists_the_directory(server, kind):
    client = paramiko.SSHClient()
    client.set_missing_host_key_policy(paramiko.AutoAddPolicy())
    try:
        client.connect("127.0.0.1", port=server.port, username=USER, pkey=new_key(kind), password=PASSWORD,
                       look_for_keys=False, allow_agent=False, timeout=20, banner_timeout=20, auth_timeout=20)
        sftp = client.open_sftp()
        assert sorted(sftp.listdir("/")) == ["a.txt", "sub"]
        sftp.close()
    finally:
        client.close()
    server.wait_line("127.0.0.1 disconnected")
    assert "127.0.0.1 connected" in server.lines()
    assert not [l for l in server.lines() if "failed to perform handshake" in l]
