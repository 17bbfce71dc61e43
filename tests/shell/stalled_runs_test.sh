#!/bin/sh
# The real program and Debian's rclone, with the stall limit lowered to 15 s
# (VELTRIMAK_STALL_LIMIT_SECS), three workers and a bandwidth limit of
# 16 KiB/s. A rule on a WebDAV front end that answers every request 500 and
# trickles its body one byte every 0.5 s: its runs end within the limit as a
# connection problem, are tried again, and five in a row open the remote's
# breaker, while a healthy rule on `rclone serve webdav` gets its files
# through the while. Runs that keep moving for longer than the limit are
# never cut: a copy that only checks 600 unchanged files through a front end
# that holds each request 1.5 s, and a 2 MB file at 16 KiB/s.
set -eu
bin=$1
. "$(dirname "$0")/common.sh"
stall=15
export VELTRIMAK_STALL_LIMIT_SECS=$stall
data=$home/.config/Veltrimak
stuck=$home/Atascado
docs=$home/Documentos
same=$home/Iguales
big=$home/Grande
dav=$home/dav
remote=$home/remote
mkdir -p "$data" "$stuck" "$docs" "$same" "$big" "$dav/Iguales" "$remote"
port=$(random_port)

# The unchanged files, on both sides before the server starts (it keeps its
# listings a while); WebDAV compares them by size.
for d in $(seq 1 150); do
  mkdir -p "$same/d$d" "$dav/Iguales/d$d"
  for f in 1 2 3 4; do
    echo "igual $d $f" > "$same/d$d/f$f.txt"
    cp "$same/d$d/f$f.txt" "$dav/Iguales/d$d/"
  done
done
echo uno > "$stuck/uno.txt"
head -c 2000000 /dev/urandom > "$big/grande.bin"

start_server
start_front_end trickle
printf '[stuck]\ntype = webdav\nurl = http://127.0.0.1:%s\nvendor = other\n\n' "$front_port" \
  > "$data/rclone.conf"
start_front_end slow 1.5
printf '[slow]\ntype = webdav\nurl = http://127.0.0.1:%s\nvendor = other\n\n' "$front_port" \
  >> "$data/rclone.conf"
printf '[web]\ntype = webdav\nurl = http://127.0.0.1:%s\nvendor = other\n\n' "$port" \
  >> "$data/rclone.conf"
printf '[dest]\ntype = alias\nremote = %s\n' "$remote" >> "$data/rclone.conf"

rule() {  # id folder remote remote-folder
  printf '{"rule":{"id":"%s","name":"%s","source_path":"%s","targets":[{"id":"t-%s",' "$1" "$1" "$2" "$1"
  printf '"remote_name":"%s","remote_path":"%s","protocol":"webdav","display_name":"%s"}],' "$3" "$4" "$3"
  printf '"sync_mode":"realtime","strategy":"copy","filter_preset":"none","custom_excludes":[],'
  printf '"encryption_enabled":false,"enabled":true,"conflict_strategy":"keep_local"}}'
}
for args in "r1 $stuck stuck Atascado" "r2 $docs web Documentos" "r3 $same slow Iguales" \
  "r4 $big dest Grande"; do
  # shellcheck disable=SC2086
  "$bin/veltrimak-invoke" save_sync_rule "$(rule $args)" > /dev/null || fail "rule not saved: $args"
done
q() { sqlite3 -cmd ".timeout 5000" "$db" "$1"; }
q "INSERT OR REPLACE INTO app_settings (key, value) VALUES ('max_workers', '3')"
q "INSERT OR REPLACE INTO app_settings (key, value) VALUES ('bandwidth_limit_kbps', '16')"
advice='Problema de conexión. Se reintentará automáticamente.'

start_program
# More uploads for the trickling remote: each holds its worker for the limit.
for i in 1 2 3 4; do echo "atascado $i" > "$stuck/a-$i.txt"; done

# logged PATTERN: whether the log holds it. log_time PATTERN: the time (in
# seconds) of its first line that matches. between FROM TO: the seconds from
# the first FROM line to the first TO line.
logged() { grep -q "$1" "$log"; }
log_time() { date -d "$(grep -m 1 "$1" "$log" | cut -d ' ' -f 1)" +%s; }
between() { echo $(($(log_time "$2") - $(log_time "$1"))); }

# The trickling remote's first run ends within the limit, as a connection
# problem tried again (it holds its one worker: the runs go one at a time).
first_retry() { logged "⟳ Reintento 1/5 para $stuck.*$advice"; }
wait_until 900 first_retry || fail "the trickling remote's run did not end as a connection problem"
took=$(between "Worker procesando: $stuck" "⟳ Reintento 1/5 para $stuck")
[ "$took" -ge $((stall - 1)) ] && [ "$took" -le $((stall + 10)) ] ||
  fail "the trickling remote's run ended after $took s"
logged "Error rclone: rclone no avanzó en $stall s (timeout) y se detuvo" || fail "no stall line"
[ "$(q "SELECT COUNT(*) FROM task_queue WHERE target_remote = 'stuck' AND status = 'retry_pending'
        AND last_error = '$advice'")" -ge 1 ] || fail "no retry row of the trickling remote"
echo "ok: the trickling remote's run ended after $took s as a connection problem, to be retried"

# The copy that only checks unchanged files runs longer than the limit and
# completes.
checked() { logged "✓ Transferencia completada: $same → slow:"; }
wait_until 1200 checked || fail "the checking copy did not complete"
took=$(between "Worker procesando: $same → slow:" "✓ Transferencia completada: $same → slow:")
[ "$took" -gt "$stall" ] || fail "the checking copy took only $took s"
echo "ok: the copy that only checks unchanged files completed after $took s"

# While the trickling remote holds its worker, the healthy rule's file goes.
echo nuevo > "$docs/nuevo.txt"
arrived() { [ "$(cat "$dav/Documentos/nuevo.txt" 2>/dev/null)" = nuevo ]; }
wait_until 300 arrived || fail "the healthy rule's file did not arrive within 30 s"
[ "$(q "SELECT COUNT(*) FROM task_queue WHERE target_remote = 'stuck' AND status = 'in_progress'")" = 1 ] ||
  fail "no run held the trickling remote meanwhile"
echo "ok: the healthy rule's file arrived while the trickling remote held its worker"

# Five connection problems in a row open the trickling remote's breaker.
opened() { logged "Circuit breaker para 'stuck' → Open durante 60 s (5 fallos de conexión seguidos)"; }
wait_until 1800 opened || fail "the trickling remote's breaker did not open"
echo "ok: the trickling remote's breaker opened"

# The 2 MB file at 16 KiB/s (about two minutes) is never cut.
sent() { logged "✓ Transferencia completada: $big → dest:"; }
wait_until 2400 sent || fail "the large file did not arrive"
cmp -s "$big/grande.bin" "$remote/Grande/grande.bin" || fail "the large file arrived damaged"
took=$(between "Worker procesando: $big → dest:" "✓ Transferencia completada: $big → dest:")
[ "$took" -gt 100 ] || fail "the large file took only $took s at 16 KiB/s"
[ "$(q "SELECT COUNT(*) FROM task_queue WHERE target_remote IN ('dest', 'slow', 'web')
        AND (status <> 'completed' OR last_error IS NOT NULL OR retry_count > 0)")" = 0 ] ||
  fail "a healthy run did not complete at once: $(q "SELECT * FROM task_queue")"
echo "ok: the 2 MB file at 16 KiB/s arrived whole after $took s"

stop_program TERM
echo "stalled runs test passed"
