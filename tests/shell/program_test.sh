#!/bin/sh
# The real program under a virtual display, started from a folder outside the
# checkout: first start, the pre-generated translations it installs from its
# own folder, the default pool, and SIGTERM taking the shutdown road.
set -eu
bin=$1
resources=$(cd "$(dirname "$0")/../../resources" && pwd)
. "$(dirname "$0")/common.sh"

cd "$home"

dbus-run-session -- xvfb-run -a "$bin/veltrimak" > "$log" 2>&1 &
pid=$!
wait_until 300 grep -q "=== Veltrimak operativo ===" "$log" || fail "no 'operativo' line"
[ "$(sqlite3 -cmd ".timeout 5000" "$db" "SELECT id || ' ' || name FROM jbods")" = "jbod_1 JBOD 1" ] || fail "default pool"
for code in fr de pt it; do
  cmp -s "$resources/i18n/$code.json" "$home/.config/Veltrimak/i18n/$code.json" || fail "pre-generated $code.json not installed"
done
grep -q "Traducción pre-generada copiada desde exe dir: fr.json" "$log" || fail "not copied from the program's folder"

sqlite3 -cmd ".timeout 5000" "$db" "INSERT INTO task_queue (id, rule_id, local_path, target_remote, target_path, status)
               VALUES ('t-running', 'r', '/a', 'x', 'y', 'in_progress')"
program=$(program_pid) || fail "no process to signal"
kill -TERM "$program"
wait_until 100 grep -q "Graceful shutdown completado" "$log" || true
grep -q "Cierre detectado — ejecutando graceful shutdown" "$log" || fail "no shutdown line"
grep -q "Graceful shutdown completado" "$log" || fail "shutdown did not complete"
[ "$(sqlite3 -cmd ".timeout 5000" "$db" "SELECT status FROM task_queue WHERE id = 't-running'")" = "interrupted" ] \
  || fail "running task not marked interrupted"
wait $pid || true
pid=
echo "program test passed"
