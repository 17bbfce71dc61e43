#!/bin/sh
# The real program and Debian's rclone: what the program says is what it
# does. Against `rclone serve webdav` under `sync`, files named quota.txt and
# nota-404.txt removed while the server is down keep their deletions as a
# plain name does, and an upload then is advised a connection problem; all
# are done once the server is back. An upload rclone fails once with "transport
# connection broken" is tried again and arrives. A file removed while its
# upload waits for the one worker leaves no failed row. An interval rule of
# 2767011611 minutes never fires, beside a realtime rule whose files arrive.
# The pool listing asks two members that never answer at once: one time
# limit, and a warning naming each.
set -eu
bin=$1
. "$(dirname "$0")/common.sh"
data=$home/.config/Veltrimak
web=$home/Web
docs=$home/Documentos
big=$home/Grande
remote=$home/remote
dav=$home/dav
export VELTRIMAK_LOG=debug
mkdir -p "$data" "$web" "$docs" "$big" "$remote" "$dav"
port=$(random_port)

start_silent_server
printf '[dest]\ntype = alias\nremote = %s\n\n' "$remote" > "$data/rclone.conf"
printf '[web]\ntype = webdav\nurl = http://127.0.0.1:%s\nvendor = other\n\n' "$port" >> "$data/rclone.conf"
for member in mute1 mute2; do
  printf '[%s]\ntype = webdav\nurl = http://127.0.0.1:%s/dav\nvendor = other\n\n' "$member" \
    "$silent_port" >> "$data/rclone.conf"
done

# rclone's stand-in first on PATH: the first upload of roto.txt fails with
# the line rclone writes when a file grows under a WebDAV upload; an upload
# of lento.bin waits while $home/hold exists.
broken='Put "http://127.0.0.1:'$port'/Copia/roto.txt": net/http: HTTP/1.x transport connection broken: http: ContentLength=5 with Body length 10'
install_rclone_wrapper "if [ \"\$1\" = copyto ]; then
  case \"\$2\" in
    */roto.txt)
      if [ ! -e '$home/broken' ]; then
        : > '$home/broken'
        echo '2026/01/01 10:00:00 ERROR : roto.txt: Failed to copy: $broken' >&2
        echo '2026/01/01 10:00:00 Failed to copyto: $broken' >&2
        exit 1
      fi ;;
    */lento.bin)
      i=0
      while [ -e '$home/hold' ] && [ \$i -lt 600 ]; do sleep 0.1; i=\$((i + 1)); done ;;
  esac
fi"

rule() {  # id folder strategy mode-fields remote remote-folder
  printf '{"rule":{"id":"%s","name":"%s","source_path":"%s","targets":[{"id":"t-%s",' "$1" "$1" "$2" "$1"
  printf '"remote_name":"%s","remote_path":"%s","protocol":"x","display_name":"%s"}],' "$5" "$6" "$5"
  printf '%s,"strategy":"%s","filter_preset":"none","custom_excludes":[],' "$4" "$3"
  printf '"encryption_enabled":false,"enabled":true,"conflict_strategy":"keep_local"}}'
}
save() { "$bin/veltrimak-invoke" save_sync_rule "$1" > /dev/null || fail "rule not saved: $1"; }
save "$(rule r1 "$web" sync '"sync_mode":"realtime"' web Copia)"
save "$(rule r2 "$docs" copy '"sync_mode":"realtime"' dest Copia)"
save "$(rule r3 "$big" copy '"sync_mode":"interval","interval_minutes":2767011611' dest Grande)"
echo grande > "$big/grande.txt"

q() { sqlite3 -cmd ".timeout 5000" "$db" "$1"; }
q "INSERT OR REPLACE INTO app_settings (key, value) VALUES ('max_workers', '1')"
open_rows() { q "SELECT COUNT(*) FROM task_queue WHERE status IN ('pending','retry_pending','in_progress')"; }
start_server
start_program
for member in mute1 mute2; do
  "$bin/veltrimak-invoke" add_to_jbod '{"jbodId":"jbod_1","remoteName":"'$member'"}' > /dev/null ||
    fail "$member not added to the pool"
done

# The pool listing runs while the rest goes on: both silent members at once.
(
  started_at=$(date +%s)
  "$bin/veltrimak-invoke" get_jbods > "$home/jbods.out" 2> "$home/jbods.err" || true
  echo $(($(date +%s) - started_at)) > "$home/jbods.seconds"
) &
jbods_pid=$!

# 1. A file removed while its upload waits behind a slow one for the one
# worker: its row goes, nothing counts as an error, and the slow one arrives.
: > "$home/hold"
echo lento > "$docs/lento.bin"
slow_running() { grep -q "Worker procesando: $docs/lento.bin" "$log"; }
wait_until 300 slow_running || fail "the slow upload did not start"
echo efimero > "$docs/efimero.txt"
waiting() { [ "$(q "SELECT COUNT(*) FROM task_queue WHERE local_path = '$docs/efimero.txt' AND status = 'pending'")" = 1 ]; }
wait_until 300 waiting || fail "the short-lived file's upload was not queued"
rm "$docs/efimero.txt"
rm "$home/hold"
slow_done() { [ -e "$remote/Copia/lento.bin" ] && [ "$(open_rows)" = 0 ]; }
wait_until 600 slow_done || fail "the slow upload did not arrive"
[ "$(q "SELECT COUNT(*) FROM task_queue WHERE local_path = '$docs/efimero.txt'")" = 0 ] ||
  fail "the removed file's task kept a row: $(q "SELECT status, last_error FROM task_queue WHERE local_path = '$docs/efimero.txt'")"
[ "$(q "SELECT COUNT(*) FROM transfer_history WHERE local_path = '$docs/efimero.txt'")" = 0 ] ||
  fail "the removed file has a history row"
grep -q "DEBUG zadurivud_ivo::queue: Tarea descartada, el archivo ya no existe: $docs/efimero.txt" "$log" ||
  fail "no DEBUG line for the removed file's task"
echo "ok: a file removed while its upload waited leaves no row"

# 2. Names that read as words, uploaded; then one upload rclone breaks once.
for name in quota.txt nota-404.txt f1.txt; do echo "$name" > "$web/$name"; done
on_dav() { for name in "$@"; do [ -e "$dav/Copia/$name" ] || return 1; done; [ "$(open_rows)" = 0 ]; }
wait_until 600 on_dav quota.txt nota-404.txt f1.txt || fail "the three files did not reach the server"
echo roto > "$web/roto.txt"
retried() { grep -q "⟳ Reintento 1/5 para $web/roto.txt (espera: [0-9]*s): Problema de conexión. Se reintentará automáticamente." "$log"; }
wait_until 300 retried || fail "the broken upload was not tried again"
wait_until 900 on_dav roto.txt || fail "the broken upload did not arrive on its next attempt"
[ "$(q "SELECT status FROM task_queue WHERE local_path = '$web/roto.txt'")" = completed ] ||
  fail "the broken upload's row: $(q "SELECT status, last_error FROM task_queue WHERE local_path = '$web/roto.txt'")"
echo "ok: an upload rclone broke once was tried again and arrived"

# 3. The server down: three removals and an upload, all read as the
# connection problem they are.
stop_server
rm "$web/quota.txt" "$web/nota-404.txt" "$web/f1.txt"
echo quota-2 > "$web/quota-2.txt"
kept() {
  for name in quota.txt nota-404.txt f1.txt; do
    grep -q "Eliminación guardada hasta que 'web' responda: web:Copia/$name\$" "$log" || return 1
  done
  [ "$(q "SELECT COUNT(*) FROM pending_deletions")" = 3 ]
}
wait_until 900 kept || fail "the removals were not all kept: $(grep 'Eliminación\|Error propagando' "$log" | tail -n 6)"
advised() {
  [ "$(q "SELECT last_error FROM task_queue WHERE local_path = '$web/quota-2.txt'")" = \
    "Problema de conexión. Se reintentará automáticamente." ]
}
wait_until 600 advised ||
  fail "the upload of quota-2.txt: $(q "SELECT status, last_error FROM task_queue WHERE local_path = '$web/quota-2.txt'")"
! grep -q "El almacenamiento de destino está lleno\|La carpeta o archivo de destino ya no existe" "$log" ||
  fail "a file's name chose the advice: $(grep 'está lleno\|ya no existe' "$log" | head -n 3)"
echo "ok: removals and an upload during the outage are advised as connection problems"

start_server
echo otro > "$web/otro.txt"
all_done() {
  on_dav otro.txt quota-2.txt && [ "$(q "SELECT COUNT(*) FROM pending_deletions")" = 0 ] &&
    [ ! -e "$dav/Copia/quota.txt" ] && [ ! -e "$dav/Copia/nota-404.txt" ] && [ ! -e "$dav/Copia/f1.txt" ]
}
wait_until 1200 all_done || fail "after the server came back: $(ls "$dav/Copia"), $(q "SELECT COUNT(*) FROM pending_deletions") deletions left"
[ "$(q "SELECT COUNT(*) FROM task_queue WHERE status = 'failed'")" = 0 ] ||
  fail "failed rows: $(q "SELECT local_path, last_error FROM task_queue WHERE status = 'failed'")"
echo "ok: once the server answers, the three removals and the upload are done"

# 4. The huge interval never fired; its timer is there.
grep -q "Scheduler: 1 timers activos (intervalo + programado)" "$log" || fail "no interval timer"
! grep -q "disparando sync por intervalo para regla 'r3'" "$log" || fail "the huge interval fired"
[ ! -e "$remote/Grande" ] || fail "the interval rule's folder was copied"
echo "ok: an interval of 2767011611 minutes does not fire"

# 5. The pool listing: both silent members in one time limit, each named.
wait $jbods_pid
seconds=$(cat "$home/jbods.seconds")
[ "$seconds" -le 100 ] || fail "get_jbods took $seconds s: $(cat "$home/jbods.out")"
for member in mute1 mute2; do
  grep -q '"remote_name":"'$member'"' "$home/jbods.out" || fail "$member missing: $(cat "$home/jbods.out")"
  grep -q "WARN zadurivud_ivo::commands: Error consultando espacio de '$member': .*timeout" "$home/jbods.err" ||
    fail "no warning for $member: $(cat "$home/jbods.err")"
done
echo "ok: get_jbods asked two silent members in $seconds s"

stop_program TERM
stop_server
echo "said and done test passed"
