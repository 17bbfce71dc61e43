# Sourced by the tests that drive the real program: a home of their own (so
# the data folder is theirs), the environment that keeps the program off the
# network, and helpers. Sets `home`, `log` and `db`; `pid` is the caller's.
home=$(mktemp -d)
log=$home/run.log
pid=
# The program's web processes can still be writing their caches under the
# home for a moment after it has ended: the removal tries again, and a home
# left behind in /tmp never fails a test that passed. With KEEP_LOG=FILE the
# program's log is kept there, to read a run after it ended.
remove_home() {
  [ -z "${KEEP_LOG:-}" ] || cp "$log" "$KEEP_LOG" 2>/dev/null || true
  for _ in 1 2 3 4 5 6 7 8 9 10; do
    rm -rf "$home" 2>/dev/null && return 0
    sleep 0.2
  done
  echo "note: $home was left behind" >&2
}
server=
silent_pid=
front_pids=
trap '[ -z "$pid" ] || kill $pid 2>/dev/null || true; [ -z "$server" ] || kill $server 2>/dev/null || true; [ -z "$silent_pid$front_pids" ] || kill $silent_pid $front_pids 2>/dev/null || true; remove_home' EXIT
export HOME=$home NO_COLOR=1 NO_AT_BRIDGE=1 VELTRIMAK_PROBE_ADDR=127.0.0.1:9 \
  VELTRIMAK_UPDATE_MANIFEST_URL=http://127.0.0.1:9/latest.json
db=$home/.config/Veltrimak/veltrimak.db

# alias_remote NAME FOLDER: an rclone remote NAME in the data folder's
# rclone.conf that stores into FOLDER (both made if missing).
alias_remote() {
  mkdir -p "$(dirname "$db")" "$2"
  printf '[%s]\ntype = alias\nremote = %s\n' "$1" "$2" >> "$(dirname "$db")/rclone.conf"
}

fail() { echo "FAIL: $*"; cat "$log"; exit 1; }

# on_exit COMMANDS: COMMANDS run on the way out (unmounting what the test
# mounted), before the clean-up set here.
on_exit() {
  trap > "$home/exit.trap"
  common_exit=$(sed -n "s/^trap -- '\(.*\)' EXIT\$/\1/p" "$home/exit.trap")
  [ -n "$common_exit" ] || fail "no EXIT trap from common.sh"
  trap "$1; $common_exit" EXIT
}

# mount_tmpfs SIZE FOLDER: a tmpfs of SIZE at FOLDER, unmounted on the way
# out before the clean-up above removes the home; the test is skipped (77)
# where no tmpfs may be mounted.
mount_tmpfs() {
  if ! mount -t tmpfs -o "size=$1" tmpfs "$2" 2> "$home/mount.err"; then
    echo "skipped: cannot mount a tmpfs on $2: $(cat "$home/mount.err")"
    exit 77
  fi
  on_exit 'umount -l "'"$2"'" 2>/dev/null || true'
}

# This run's program among any others (tests run side by side): the one
# whose HOME is ours.
program_pid() {
  for p in $(pgrep -x veltrimak); do
    if tr '\0' '\n' < "/proc/$p/environ" 2>/dev/null | grep -qx "HOME=$home"; then
      echo "$p"
      return 0
    fi
  done
  return 1
}

# random_port: a port for a server of the test on 127.0.0.1, below the range
# the kernel gives outgoing connections (32768 up), so no connection the
# program or rclone opens meanwhile can be holding it.
random_port() { shuf -i 20000-32767 -n 1; }

# wait_until TENTHS COMMAND...: true once COMMAND succeeds within the time.
wait_until() {
  tries=$1
  shift
  for _ in $(seq 1 "$tries"); do
    if "$@"; then return 0; fi
    sleep 0.1
  done
  "$@"
}

# start_program: one more run of the program under its own display and bus,
# its output added to $log; sets `pid` once it says it is working.
started=0
start_program() {
  started=$((started + 1))
  dbus-run-session -- xvfb-run -a "$bin/veltrimak" >> "$log" 2>&1 &
  ready() { [ "$(grep -c '=== Veltrimak operativo ===' "$log")" -ge "$started" ]; }
  wait_until 300 ready || fail "start $started: no 'operativo' line"
  pid=$(program_pid) || fail "start $started: no process"
}

# stop_program SIGNAL: ends the run that start_program began.
gone() { ! kill -0 "$pid" 2>/dev/null; }
stop_program() {
  kill "-$1" "$pid"
  wait_until 150 gone || fail "the program did not end on SIG$1"
  pid=
}

# install_rclone_wrapper BODY: an rclone stand-in first on PATH that runs
# the shell lines BODY (with rclone's arguments as "$@") and then hands the
# same arguments to the real rclone, unless BODY exits first.
install_rclone_wrapper() {
  mkdir -p "$home/fakebin"
  printf '#!/bin/sh\n%s\nexec /usr/bin/rclone "$@"\n' "$1" > "$home/fakebin/rclone"
  chmod +x "$home/fakebin/rclone"
  PATH="$home/fakebin:$PATH"
  export PATH
}

# An rclone stand-in that notes every deletion in $home/deletes.log and,
# while $home/slow exists, takes 2 s over each.
install_slow_deleting_rclone() {
  install_rclone_wrapper "if [ \"\$1\" = deletefile ]; then
  echo \"\$2\" >> '$home/deletes.log'
  [ ! -e '$home/slow' ] || sleep 2
fi"
}

# start_server [FLAG...] / stop_server: rclone's own WebDAV server on
# 127.0.0.1:$port, serving the folder $dav with rclone's FLAGs; `server` holds
# its process while it runs.
start_server() {
  RCLONE_CONFIG=$home/server.conf /usr/bin/rclone serve webdav "$dav" --addr "127.0.0.1:$port" \
    "$@" >> "$home/server.log" 2>&1 &
  server=$!
  answers() { curl -s -o /dev/null "http://127.0.0.1:$port/"; }
  wait_until 100 answers || fail "the WebDAV server did not start"
}
stop_server() {
  kill "$server"
  wait "$server" 2>/dev/null || true
  server=
}

# start_silent_server: a server on 127.0.0.1 that takes every connection and
# never says a word; sets `silent_port`. Each call starts one more (their
# processes are all in `silent_pid`).
start_silent_server() {
  rm -f "$home/silent.port"
  /usr/bin/python3 -c '
import socket
s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen(64)
print(s.getsockname()[1], flush=True)
held = []
while True:
    held.append(s.accept()[0])
' > "$home/silent.port" &
  silent_pid="$silent_pid $!"
  has_port() { [ -s "$home/silent.port" ]; }
  wait_until 100 has_port || fail "the silent server did not start"
  silent_port=$(cat "$home/silent.port")
}

# start_front_end MODE [SECONDS]: a WebDAV front end of our own on 127.0.0.1
# before the server on $port (webdav_front.py says what each MODE does);
# sets `front_port`. Each call starts one more (their processes are all in
# `front_pids`).
start_front_end() {
  rm -f "$home/front.port"
  /usr/bin/python3 "$(dirname "$0")/webdav_front.py" "$home/front.port" "${port:-9}" "$@" \
    >> "$home/front.log" 2>&1 &
  front_pids="$front_pids $!"
  has_front_port() { [ -s "$home/front.port" ]; }
  wait_until 100 has_front_port || fail "the front end did not start"
  front_port=$(cat "$home/front.port")
}

# rule_json ID NAME FOLDER REMOTE-FOLDER STRATEGY: the arguments of
# save_sync_rule for an enabled realtime rule to the remote "dest".
rule_json() {
  printf '{"rule":{"id":"%s","name":"%s","source_path":"%s","targets":[{"id":"t-%s",' \
    "$1" "$2" "$3" "$1"
  printf '"remote_name":"dest","remote_path":"%s","protocol":"alias","display_name":"dest"}],' "$4"
  printf '"sync_mode":"realtime","strategy":"%s","filter_preset":"none","custom_excludes":[],' "$5"
  printf '"encryption_enabled":false,"enabled":true,"conflict_strategy":"keep_local"}}'
}

# removal_beside_hung REMOTE SLOTS FILE COPY SPEC: with the deletions on
# REMOTE hanging (each noted in $home/deletes.log), removing the local FILE
# takes its remote COPY (logged as SPEC) away within a minute, while REMOTE
# holds exactly SLOTS deletion slots.
removal_beside_hung() {
  hung_remote=$1 hung_slots=$2 hung_copy=$4 hung_spec=$5
  hung_count() { grep -c "^$hung_remote:" "$home/deletes.log" || true; }
  hung_started() { [ "$(hung_count)" -ge "$hung_slots" ]; }
  wait_until 300 hung_started || fail "the deletions on $hung_remote did not start"
  rm "$3"
  hung_deleted() { [ ! -e "$hung_copy" ] && grep -q "Eliminación propagada: $hung_spec" "$log"; }
  wait_until 600 hung_deleted || fail "the removal of $3 did not reach its remote within a minute"
  [ "$(hung_count)" = "$hung_slots" ] || fail "$hung_remote took $(hung_count) deletion slots"
}

# use_bridge: the program started next also serves its commands over HTTP on
# a port of 127.0.0.1 below the range the system hands out to outgoing
# connections; `bridge_call NAME [ARGS]` prints the running program's answer
# to one command within 30 s, or "no answer".
use_bridge() {
  bridge=127.0.0.1:$(random_port)
  export VELTRIMAK_TEST_BRIDGE=$bridge
}
bridge_call() {
  bridge_args='{}'
  [ $# -lt 2 ] || bridge_args=$2
  curl -sS --max-time 30 -H "Authorization: Bearer $(cat "$home/.config/Veltrimak/test-bridge-token")" \
    -H 'Content-Type: application/json' --data "{\"cmd\":\"$1\",\"args\":$bridge_args}" \
    "http://$bridge/ipc/invoke" || echo "no answer"
}
