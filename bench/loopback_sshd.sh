# The OpenSSH side of the benchmarks, sourced by scripts/bench: a private
# sshd on a free loopback port with its own host key, one user key allowed
# by a private authorized_keys file, and the ssh words that reach it.
#
#   bench_sshd_start DIR   starts sshd with its files in DIR (host_key.pub,
#                          user_key, known_hosts) and the sftp subsystem for
#                          scp; sets BENCH_SSHD_PID, BENCH_SSHD_DIR,
#                          BENCH_SSHD_PORT, BENCH_SSH (ssh and its options:
#                          no user configuration, the test key, batch mode,
#                          a private known_hosts) and BENCH_SSH_TARGET
#                          (user@127.0.0.1). Returns 1 with a reason on
#                          standard output when OpenSSH is missing or the
#                          server never accepts the key.
#   bench_sshd_stop        ends that sshd.
#
# Callers add the connection sharing options, the target and the command:
#   "${BENCH_SSH[@]}" -o ControlMaster=no -o ControlPath=none "$BENCH_SSH_TARGET" true

BENCH_SSHD_PID=
BENCH_SSHD_DIR=
BENCH_SSHD_PORT=
BENCH_SSH=()
BENCH_SSH_TARGET=

bench_sshd_start() {
  local dir=$1
  if [ ! -x /usr/sbin/sshd ] || ! command -v ssh >/dev/null || ! command -v ssh-keygen >/dev/null; then
    echo "sshd, ssh or ssh-keygen missing"
    return 1
  fi
  ssh-keygen -q -t ed25519 -N '' -f "$dir/host_key"
  ssh-keygen -q -t ed25519 -N '' -f "$dir/user_key"
  cp "$dir/user_key.pub" "$dir/authorized_keys"
  chmod 600 "$dir/authorized_keys"
  local port
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  cat >"$dir/sshd_config" <<CONF
ListenAddress 127.0.0.1
Port $port
HostKey $dir/host_key
AuthorizedKeysFile $dir/authorized_keys
PidFile $dir/sshd.pid
StrictModes no
UsePAM no
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
LogLevel ERROR
AllowTcpForwarding yes
Subsystem sftp /usr/lib/openssh/sftp-server
# The account's own shell start-up files (the shell reads ~/.bashrc under
# sshd) are no part of what ssh costs: the session's HOME is this directory.
SetEnv HOME=$dir
CONF
  if [ "$(id -u)" -eq 0 ]; then mkdir -p /run/sshd; fi
  /usr/sbin/sshd -D -e -f "$dir/sshd_config" 2>"$dir/sshd.log" &
  BENCH_SSHD_PID=$!
  BENCH_SSHD_DIR=$dir
  BENCH_SSHD_PORT=$port
  BENCH_SSH=(ssh -F /dev/null -i "$dir/user_key" -p "$port" -o BatchMode=yes -o StrictHostKeyChecking=no
             -o "UserKnownHostsFile=$dir/known_hosts" -o LogLevel=ERROR)
  BENCH_SSH_TARGET="$(id -un)@127.0.0.1"
  local _
  for _ in $(seq 1 100); do
    if "${BENCH_SSH[@]}" -o ControlMaster=no -o ControlPath=none "$BENCH_SSH_TARGET" true </dev/null 2>/dev/null; then
      return 0
    fi
    sleep 0.1
  done
  echo "the loopback sshd did not accept the test key"
  cat "$dir/sshd.log" >&2 || true
  return 1
}

bench_sshd_stop() {
  if [ -n "$BENCH_SSHD_PID" ]; then
    kill "$BENCH_SSHD_PID" 2>/dev/null || true
    wait "$BENCH_SSHD_PID" 2>/dev/null || true
    BENCH_SSHD_PID=
  fi
}
