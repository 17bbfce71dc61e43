#!/bin/sh
# The real program and Debian's rclone, rules under `sync` on two remotes.
# With one worker, a remote whose server (once its files were sent) takes
# connections and never answers holds one deletion slot, not all: a healthy
# WebDAV remote's removal beside it reaches its server within a minute. Then, with the healthy server gone
# until its breaker has opened and more than a remote's in-memory share of
# tasks waiting, two changes of each of two files wait in their rows; once
# the server is back the newer of each runs, the older leaves the queue, and
# the queue ends empty.
set -eu
bin=$1
. "$(dirname "$0")/common.sh"
unset APPDATA
export VELTRIMAK_LOG=debug
data=$home/.config/Veltrimak
web=$home/Web
mute=$home/Mudo
dav=$home/dav
mkdir -p "$data" "$web" "$mute" "$dav/Copia" "$home/mudo"
port=$(random_port)
start_silent_server
web_remote=$(printf '[web]\ntype = webdav\nurl = http://127.0.0.1:%s\nvendor = other\n' "$port")
# At first the remote "mudo" answers (a local folder), so that the files are sent there.
printf '%s\n\n[mudo]\ntype = alias\nremote = %s\n' "$web_remote" "$home/mudo" > "$data/rclone.conf"

rule() {  # id folder remote
  printf '{"rule":{"id":"%s","name":"%s","source_path":"%s","targets":[{"id":"t-%s",' "$1" "$1" "$2" "$1"
  printf '"remote_name":"%s","remote_path":"Copia","protocol":"webdav","display_name":"%s"}],' "$3" "$3"
  printf '"sync_mode":"realtime","strategy":"sync","filter_preset":"none","custom_excludes":[],'
  printf '"encryption_enabled":false,"enabled":true,"conflict_strategy":"keep_local"}}'
}
for r in "r-web $web web" "r-mudo $mute mudo"; do
  # shellcheck disable=SC2086
  "$bin/veltrimak-invoke" save_sync_rule "$(rule $r)" > /dev/null || fail "rule not saved: $r"
done
q() { sqlite3 -cmd ".timeout 5000" "$db" "$1"; }
q "INSERT OR REPLACE INTO app_settings (key, value) VALUES ('max_workers', '1')"
install_rclone_wrapper "if [ \"\$1\" = deletefile ]; then echo \"\$2\" >> '$home/deletes.log'; fi"
: > "$home/deletes.log"

# 1. One worker: the silent remote's deletions take one of the two slots.
start_server
start_program
echo sano > "$web/ok.txt"
arrived() { [ "$(cat "$dav/Copia/ok.txt" 2>/dev/null)" = sano ]; }
wait_until 600 arrived || fail "the healthy rule's file did not arrive"
for i in 1 2 3; do echo x > "$mute/m-$i.txt"; done
sent() { [ "$(ls "$home/mudo/Copia" 2>/dev/null | wc -l)" = 3 ]; }
wait_until 600 sent || fail "the files did not reach mudo"
# Then its server takes connections and never answers.
printf '%s\n\n[mudo]\ntype = webdav\nurl = http://127.0.0.1:%s/dav\nvendor = other\n' \
  "$web_remote" "$silent_port" > "$data/rclone.conf"
rm "$mute"/m-*.txt
removal_beside_hung mudo 1 "$web/ok.txt" "$dav/Copia/ok.txt" web:Copia/ok.txt
echo "ok: with one worker the healthy remote's removal ran beside the silent remote's"
stop_program TERM

# 2. The healthy server gone: five refused uploads open its breaker, and
# past 200 waiting tasks the next ones wait in their rows.
q "UPDATE sync_rules SET enabled = 0 WHERE id = 'r-mudo'"
q "INSERT OR REPLACE INTO app_settings (key, value) VALUES ('max_workers', '4')"
stop_server
start_program
for i in 1 2 3 4 5 6; do echo "f $i" > "$web/f-$i.txt"; done
opened() { grep -q "Circuit breaker para 'web' → Open" "$log"; }
wait_until 600 opened || fail "the breaker of the stopped server did not open"
for i in $(seq 1 210); do echo "b $i" > "$web/b-$i.txt"; done
held() { [ "$(q "SELECT COUNT(*) FROM task_queue WHERE target_remote = 'web' AND status = 'pending'")" -ge 210 ]; }
wait_until 600 held || fail "the tasks of the stopped server were not queued"
echo uno > "$web/x.txt"
echo uno > "$web/y.txt"
sleep 3
echo dos > "$web/x.txt"
echo dos > "$web/y.txt"
parked() {
  for f in x y; do
    [ "$(grep -c "espera en su fila hasta que 'web' admita trabajo: $web/$f.txt\$" "$log")" -ge 2 ] ||
      return 1
  done
}
wait_until 300 parked || fail "the changes of x.txt and y.txt did not wait in their rows"
echo "ok: two changes of each of two files wait in their rows"

start_server
open_rows() { q "SELECT COUNT(*) FROM task_queue WHERE status IN ('pending', 'retry_pending', 'in_progress')"; }
drained() {
  [ "$(open_rows)" = 0 ] && [ "$(cat "$dav/Copia/x.txt" 2>/dev/null)" = dos ] &&
    [ "$(cat "$dav/Copia/y.txt" 2>/dev/null)" = dos ]
}
wait_until 2400 drained || fail "the queue did not end empty: $(open_rows) rows open, x.txt: $(cat "$dav/Copia/x.txt" 2>/dev/null)"
for f in x y; do
  runs=$(grep -c "Worker procesando: $web/$f.txt → web:" "$log" || true)
  [ "$runs" = 1 ] || fail "$f.txt was uploaded $runs times"
  [ "$(q "SELECT COUNT(*) FROM task_queue WHERE local_path = '$web/$f.txt'")" = 1 ] ||
    fail "the older row of $f.txt stayed: $(q "SELECT id, status FROM task_queue WHERE local_path = '$web/$f.txt'")"
done
"$bin/veltrimak-invoke" get_app_status | grep -q '"queued_tasks":0' ||
  fail "the status still counts waiting tasks: $("$bin/veltrimak-invoke" get_app_status)"
echo "ok: the newer change of each file ran once the server was back, and the queue is empty"
stop_program TERM
echo "held work test passed"
