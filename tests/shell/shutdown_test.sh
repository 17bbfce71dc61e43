#!/bin/sh
# The real program under a virtual display, ended by SIGTERM while an upload
# runs: it exits 0, leaves no process of the upload's rclone behind, the
# upload's row stays `interrupted` with no outcome, and an ERROR logged just
# before the signal is in `event_logs`. Then, with a probe address that never
# answers, it ends within the probe's time-out.
set -eu
bin=$1
. "$(dirname "$0")/common.sh"

# rclone stand-in: the copy of fail.txt fails for good at once; any other
# copy hangs in a child of its own, so the whole group must be ended.
mkdir -p "$home/fakebin" "$home/src"
cat > "$home/fakebin/rclone" <<SCRIPT
#!/bin/sh
case "\$*" in
  *fail.txt*) echo "ERROR : fail.txt: Failed to copy: permission denied" >&2; exit 1 ;;
esac
echo \$\$ >> "$home/hanging.pids"
sleep 300 &
wait
SCRIPT
chmod +x "$home/fakebin/rclone"
: > "$home/src/slow.txt"
: > "$home/src/fail.txt"

# The database, made by the command tool, with one rule and two stored uploads
# of its files to its one target.
"$bin/veltrimak-invoke" get_settings > /dev/null
sqlite3 "$db" "INSERT INTO sync_rules (id, name, source_path, targets, sync_mode)
                 VALUES ('r1', 'Regla', '$home/src',
                   '[{\"id\":\"t\",\"remote_name\":\"x\",\"remote_path\":\"S\",\"protocol\":\"alias\",\"display_name\":\"x\"}]',
                   'manual');
               INSERT INTO task_queue (id, rule_id, local_path, target_remote, target_path)
                 VALUES ('t-slow', 'r1', '$home/src/slow.txt', 'x', 'S/slow.txt'),
                        ('t-fail', 'r1', '$home/src/fail.txt', 'x', 'S/fail.txt')"

PATH=$home/fakebin:$PATH dbus-run-session -- xvfb-run -a "$bin/veltrimak" > "$log" 2>&1 &
pid=$!
wait_until 300 grep -q "=== Veltrimak operativo ===" "$log" || fail "no 'operativo' line"
wait_until 200 test -s "$home/hanging.pids" || fail "the upload of slow.txt never started"
wait_until 200 grep -q "Fallo permanente: $home/src/fail.txt" "$log" || fail "no failed upload"
group=$(head -n 1 "$home/hanging.pids")
# Whatever happens, nothing of this test outlives it.
trap '[ -z "$pid" ] || kill $pid 2>/dev/null || true; kill -KILL -"$group" 2>/dev/null || true; remove_home' EXIT
pgrep -g "$group" > /dev/null || fail "the hanging upload's group is not running"
[ "$(sqlite3 "$db" "SELECT status FROM task_queue WHERE id = 't-slow'")" = "in_progress" ] \
  || fail "the hanging upload is not in progress"

program=$(program_pid) || fail "no process to signal"
kill -TERM "$program"
rc=0
wait $pid || rc=$?
pid=
[ "$rc" = 0 ] || fail "exit status $rc"
grep -q "Cierre detectado — ejecutando graceful shutdown" "$log" || fail "no shutdown line"
grep -q "Graceful shutdown completado" "$log" || fail "shutdown did not complete"
# An ended process may be a zombie for a moment, until the system reaps it.
group_gone() { ! pgrep -g "$group" > /dev/null; }
wait_until 20 group_gone || fail "processes of the upload's rclone are left: $(pgrep -a -g "$group")"
[ "$(sqlite3 "$db" "SELECT status FROM task_queue WHERE id = 't-slow'")" = "interrupted" ] \
  || fail "the cut-off upload is not interrupted"
[ "$(sqlite3 "$db" "SELECT COUNT(*) FROM transfer_history WHERE task_id = 't-slow'")" = 0 ] \
  || fail "the cut-off upload wrote an outcome"
[ "$(sqlite3 "$db" "SELECT status FROM task_queue WHERE id = 't-fail'")" = "failed" ] \
  || fail "the failed upload's outcome is missing"
[ "$(sqlite3 "$db" "SELECT COUNT(*) FROM event_logs WHERE level = 'ERROR'
                     AND message LIKE '✗ Fallo permanente: $home/src/fail.txt%'")" = 1 ] \
  || fail "the ERROR logged before the exit is not in event_logs"

# A probe address that drops connection attempts (a listener whose backlog
# is full): the probe under way at SIGTERM ends at once, so the program
# ends well inside the probe's 3 s, and no task is reported late.
/usr/bin/python3 - "$home/probe.port" <<'PY' &
import socket, sys, time
listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(0)
fillers = []
for _ in range(4):
    s = socket.socket()
    s.setblocking(False)
    s.connect_ex(listener.getsockname())
    fillers.append(s)
with open(sys.argv[1] + ".tmp", "w") as f:
    f.write(str(listener.getsockname()[1]))
import os
os.rename(sys.argv[1] + ".tmp", sys.argv[1])
time.sleep(600)
PY
dropper=$!
trap '[ -z "$pid" ] || kill $pid 2>/dev/null || true; kill $dropper 2>/dev/null || true; kill -KILL -"$group" 2>/dev/null || true; remove_home' EXIT
wait_until 100 test -s "$home/probe.port" || fail "no dropping listener"
sqlite3 "$db" "DELETE FROM task_queue"
: > "$log"
VELTRIMAK_PROBE_ADDR=127.0.0.1:$(cat "$home/probe.port") PATH=$home/fakebin:$PATH \
  dbus-run-session -- xvfb-run -a "$bin/veltrimak" > "$log" 2>&1 &
pid=$!
wait_until 300 grep -q "=== Veltrimak operativo ===" "$log" || fail "no 'operativo' line (probe)"
program=$(program_pid) || fail "no process to signal (probe)"
begin=$(date +%s%N)
kill -TERM "$program"
ended() { ! kill -0 "$program" 2>/dev/null; }
wait_until 100 ended || fail "the program did not end (probe)"
took=$((($(date +%s%N) - begin) / 1000000))
rc=0
wait $pid || rc=$?
pid=
[ "$rc" = 0 ] || fail "exit status $rc (probe)"
grep -q "Graceful shutdown completado" "$log" || fail "shutdown did not complete (probe)"
! grep -q "no terminó a tiempo" "$log" || fail "a task was reported late with a silent probe"
# The probe under way was cut short: it never finished to report a result.
! sed -n '/Cierre detectado/,$p' "$log" | grep -q "Red offline detectada" ||
  fail "the probe ran on to its time-out during the shutdown"
[ "$took" -lt 3000 ] || fail "the shutdown took $took ms with a probe under way"
echo "shutdown test passed"
