#!/usr/bin/env bash
# Side by side, in one run: OpenSSH's sftp client downloading and uploading one file from
# wicklite and from OpenSSH's own sshd with sftp-server, both on loopback, same cipher.
# sshd runs with a throwaway configuration, host key and client key in a temporary directory.
#   usage: bench/server_side_by_side.sh WICKLITE_BIN [SIZE_MIB=1024] [CIPHER=aes128-gcm@openssh.com]
set -euo pipefail
BIN=$(realpath "$1")
SIZE=${2:-1024}
CIPHER=${3:-aes128-gcm@openssh.com}
W=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$W"
}
trap cleanup EXIT

free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
SSHD_PORT=$(free_port)
WL_PORT=$(free_port)
ME=$(id -un)

mkdir -p "$W/served" "$W/sshd" "$W/local"
ssh-keygen -q -t ed25519 -N '' -f "$W/sshd/hostkey"
ssh-keygen -q -t ed25519 -N '' -f "$W/sshd/clientkey"
cp "$W/sshd/clientkey.pub" "$W/sshd/authorized_keys"
cat > "$W/sshd/config" <<CONF
Port $SSHD_PORT
ListenAddress 127.0.0.1
HostKey $W/sshd/hostkey
AuthorizedKeysFile $W/sshd/authorized_keys
PasswordAuthentication no
KbdInteractiveAuthentication no
PubkeyAuthentication yes
PermitRootLogin yes
StrictModes no
UsePAM no
PidFile $W/sshd/pid
Subsystem sftp /usr/lib/openssh/sftp-server
CONF
[ "$(id -u)" -eq 0 ] && mkdir -p /run/sshd
/usr/sbin/sshd -D -f "$W/sshd/config" -E "$W/sshd/log" &
pids+=($!)
"$BIN" serve --bindto "127.0.0.1:$WL_PORT" --user bench --pass bench --dir "$W/served" --nolog &
pids+=($!)

head -c "$((SIZE * 1024 * 1024))" /dev/urandom > "$W/served/file.bin"
cp "$W/served/file.bin" "$W/local/up.bin"
sleep 1

common=(-q -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR -o "Ciphers=$CIPHER")
sftp_wicklite() { sshpass -p bench sftp "${common[@]}" -P "$WL_PORT" -o BatchMode=no -b - bench@127.0.0.1 >/dev/null; }
sftp_openssh() { sftp "${common[@]}" -P "$SSHD_PORT" -i "$W/sshd/clientkey" -o IdentitiesOnly=yes -b - "$ME@127.0.0.1" >/dev/null; }

# Prints the seconds one batch takes.
timed() {
  local start end
  start=$(date +%s.%N)
  "$@"
  end=$(date +%s.%N)
  awk -v a="$start" -v b="$end" 'BEGIN { print b - a }'
}
rate() { awk -v n="$SIZE" -v t="$1" 'BEGIN { printf "%8.1f MiB/s (%6.2f s)", n / t, t }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

# Warm the page cache and both servers once with a small transfer.
echo "get file.bin /dev/null" | sftp_wicklite
echo "get $W/served/file.bin /dev/null" | sftp_openssh

# The cost of a session without a transfer (connection, authentication, end), taken off below.
wl_idle=$(echo "pwd" | timed sftp_wicklite)
os_idle=$(echo "pwd" | timed sftp_openssh)

wl_down=$(echo "get file.bin $W/local/wl_down.bin" | timed sftp_wicklite)
os_down=$(echo "get $W/served/file.bin $W/local/os_down.bin" | timed sftp_openssh)
wl_up=$(echo "put $W/local/up.bin wl_up.bin" | timed sftp_wicklite)
os_up=$(echo "put $W/local/up.bin $W/served/os_up.bin" | timed sftp_openssh)

for f in "$W/local/wl_down.bin" "$W/local/os_down.bin"; do cmp -s "$f" "$W/served/file.bin" || echo "MISMATCH $f"; done
for f in "$W/served/wl_up.bin" "$W/served/os_up.bin"; do cmp -s "$f" "$W/local/up.bin" || echo "MISMATCH $f"; done

net() { awk -v a="$1" -v b="$2" 'BEGIN { print a - b }'; }
wl_down=$(net "$wl_down" "$wl_idle"); os_down=$(net "$os_down" "$os_idle")
wl_up=$(net "$wl_up" "$wl_idle"); os_up=$(net "$os_up" "$os_idle")

echo "file ${SIZE} MiB, cipher $CIPHER, client: $(ssh -V 2>&1)"
echo "session without transfer: wicklite ${wl_idle} s, OpenSSH sshd ${os_idle} s (taken off the times below)"
echo "download  wicklite $(rate "$wl_down")   OpenSSH sshd $(rate "$os_down")   speed ratio $(ratio "$os_down" "$wl_down")"
echo "upload    wicklite $(rate "$wl_up")   OpenSSH sshd $(rate "$os_up")   speed ratio $(ratio "$os_up" "$wl_up")"
