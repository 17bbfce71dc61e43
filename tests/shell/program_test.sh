#!/bin/sh
# The real program under a virtual display: first start, the default pool,
# and SIGTERM taking the shutdown road.
set -eu
bin=$1
home=$(mktemp -d)
log=$home/run.log
trap 'kill $pid 2>/dev/null || true; rm -rf "$home"' EXIT
export HOME=$home NO_COLOR=1 NO_AT_BRIDGE=1 VELTRIMAK_PROBE_ADDR=127.0.0.1:9 \
  VELTRIMAK_UPDATE_MANIFEST_URL=http://127.0.0.1:9/latest.json
db=$home/.config/Veltrimak/veltrimak.db

fail() { echo "FAIL: $*"; cat "$log"; exit 1; }

dbus-run-session -- xvfb-run -a "$bin/veltrimak" > "$log" 2>&1 &
pid=$!
for _ in $(seq 1 300); do
  grep -q "=== Veltrimak operativo ===" "$log" 2>/dev/null && break
  sleep 0.1
done
grep -q "=== Veltrimak operativo ===" "$log" || fail "no 'operativo' line"
[ "$(sqlite3 "$db" "SELECT id || ' ' || name FROM jbods")" = "jbod_1 JBOD 1" ] || fail "default pool"

sqlite3 "$db" "INSERT INTO task_queue (id, rule_id, local_path, target_remote, target_path, status)
               VALUES ('t-running', 'r', '/a', 'x', 'y', 'in_progress')"
pkill -TERM -f "^$bin/veltrimak\$" || fail "no process to signal"
for _ in $(seq 1 100); do
  grep -q "Graceful shutdown completado" "$log" && break
  sleep 0.1
done
grep -q "Cierre detectado — ejecutando graceful shutdown" "$log" || fail "no shutdown line"
grep -q "Graceful shutdown completado" "$log" || fail "shutdown did not complete"
[ "$(sqlite3 "$db" "SELECT status FROM task_queue WHERE id = 't-running'")" = "interrupted" ] \
  || fail "running task not marked interrupted"
wait $pid || true
echo "program test passed"
