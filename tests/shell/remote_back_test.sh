#!/bin/sh
# The real program and Debian's rclone under strategy `sync`, with local
# remotes and a WebDAV server (rclone's own) on 127.0.0.1 that goes away and
# comes back: stored deletions that no longer fit their rule are dropped,
# a file written again while its old deletion waits keeps its new copy, a
# removal made while the server is down is done once it answers again, as is
# an upload whose attempts ran out, and a folder renamed or removed leaves
# nothing of it at the remote.
set -eu
bin=$1
. "$(dirname "$0")/common.sh"
data=$home/.config/Veltrimak
docs=$home/Documentos
web=$home/Web
manual=$home/Manual
remote=$home/remote
off=$home/off
dav=$home/dav
export VELTRIMAK_LOG=debug
mkdir -p "$data" "$docs" "$web" "$manual" "$remote/Copia" "$off/Copia" "$dav"
port=$(random_port)
printf '[dest]\ntype = alias\nremote = %s\n\n[off]\ntype = alias\nremote = %s\n\n' \
  "$remote" "$off" > "$data/rclone.conf"
printf '[web]\ntype = webdav\nurl = http://127.0.0.1:%s\nvendor = other\n' "$port" \
  >> "$data/rclone.conf"

install_slow_deleting_rclone
: > "$home/deletes.log"

rule() {  # id folder strategy mode targets
  printf '{"rule":{"id":"%s","name":"%s","source_path":"%s","targets":[%s],' "$1" "$1" "$2" "$5"
  printf '"sync_mode":"%s","strategy":"%s","filter_preset":"none","custom_excludes":[],' "$4" "$3"
  printf '"encryption_enabled":false,"enabled":true,"conflict_strategy":"keep_local"}}'
}
target() {  # remote [remote-folder]
  printf '{"id":"t-%s","remote_name":"%s","remote_path":"%s","protocol":"alias","display_name":"%s"}' \
    "$1" "$1" "${2:-Copia}" "$1"
}
save() { "$bin/veltrimak-invoke" save_sync_rule "$1" > /dev/null || fail "rule not saved: $1"; }
save "$(rule r1 "$docs" sync realtime "$(target dest),$(target off)")"
save "$(rule r2 "$web" sync realtime "$(target web)")"
save "$(rule r3 "$manual" copy manual "$(target dest Manual)")"

q() { sqlite3 -cmd ".timeout 5000" "$db" "$1"; }
q "INSERT OR REPLACE INTO app_settings (key, value) VALUES ('max_workers', '1')"
q "INSERT OR REPLACE INTO app_settings (key, value) VALUES ('disabled_remotes', '[\"off\"]')"
open_rows() { q "SELECT COUNT(*) FROM task_queue WHERE status IN ('pending','retry_pending','in_progress')"; }
pending_deletions() { q "SELECT COUNT(*) FROM pending_deletions"; }

# 1. An older version's database: its history shows gone.txt sent to both
# accounts, and it stored three deletions: one of a folder the rule no
# longer points at (the new folder holds the same name), which nothing shows
# was sent from the rule's folder; one on an account disabled since; one
# that still fits. Only the last runs.
echo nuevo > "$docs/a.txt"
echo copia > "$remote/Copia/a.txt"
echo copia > "$remote/Copia/gone.txt"
echo copia > "$off/Copia/gone.txt"
q "INSERT INTO pending_deletions (rule_id, local_path, remote_spec) VALUES
   ('r1', '$home/Antes/a.txt', 'dest:Copia/a.txt'),
   ('r1', '$docs/gone.txt', 'off:Copia/gone.txt'),
   ('r1', '$docs/gone.txt', 'dest:Copia/gone.txt')"
for account in dest off; do
  q "INSERT INTO task_queue (id, rule_id, local_path, target_remote, target_path, operation, status,
       retry_count, max_retries, created_at) VALUES ('sent-$account', 'r1', '$docs/gone.txt',
       '$account', 'Copia/gone.txt', 'copy', 'completed', 0, 5, '2025-01-01T00:00:00+00:00')"
  q "INSERT INTO transfer_history (task_id, filename, local_path, target_name, status, size_bytes)
       VALUES ('sent-$account', 'gone.txt', '$docs/gone.txt', '$account', 'completed', 6)"
done
# ... and an upload whose attempts ran out while its remote was away.
echo informe > "$manual/informe.txt"
q "INSERT INTO task_queue (id, rule_id, local_path, target_remote, target_path, operation, status,
     retry_count, max_retries, last_error, created_at) VALUES ('stalled', 'r3',
     '$manual/informe.txt', 'dest', 'Manual/informe.txt', 'copy', 'failed', 5, 5,
     'Problema de conexión. Se reintentará automáticamente.', '2025-01-01T00:00:00+00:00')"
start_server
start_program
resumed() { [ "$(pending_deletions)" = 0 ] && [ ! -e "$remote/Copia/gone.txt" ]; }
wait_until 600 resumed || fail "the fitting stored deletion did not run"
[ -e "$remote/Copia/a.txt" ] || fail "a copy of a file in the rule's new folder was deleted"
[ -e "$off/Copia/gone.txt" ] || fail "a deletion ran on a disabled account"
grep -q "1 eliminaciones guardadas por una versión anterior se descartan" "$log" ||
  fail "no WARN line for the deletion nothing backs"
[ "$(grep -c 'Eliminación pendiente descartada: off:Copia/gone.txt$' "$log")" = 1 ] ||
  fail "no DEBUG line for the disabled account's deletion"
echo "ok: stored deletions run only while they fit their rule"
# The upload of a.txt at the start answered for dest: the stalled task went.
stalled_done() { [ "$(q "SELECT status FROM task_queue WHERE id = 'stalled'")" = completed ]; }
wait_until 600 stalled_done || fail "the stalled upload did not go when its remote answered"
[ "$(cat "$remote/Manual/informe.txt")" = informe ] || fail "the stalled upload's copy is wrong"
echo "ok: an upload stalled on a connection problem goes once its remote answers"

# 2. Eight removals behind a slow deletefile, one file written again while
# they wait: its new copy stays.
i=1
while [ "$i" -le 8 ]; do echo "g $i" > "$docs/g-$i.txt"; i=$((i + 1)); done
uploaded() { [ "$(find "$remote/Copia" -name 'g-*' | wc -l)" = 8 ] && [ "$(open_rows)" = 0 ]; }
wait_until 600 uploaded || fail "the eight files were not copied"
: > "$home/slow"
: > "$home/deletes.log"
rm "$docs"/g-*.txt
first_running() { [ -s "$home/deletes.log" ]; }
wait_until 300 first_running || fail "no deletion started"
echo "g otra vez" > "$docs/g-8.txt"
settled() {
  [ "$(pending_deletions)" = 0 ] && [ "$(open_rows)" = 0 ] &&
    [ "$(find "$remote/Copia" -name 'g-*' | wc -l)" = 1 ]
}
wait_until 900 settled || fail "the removals did not settle: $(find "$remote/Copia" -name 'g-*' | wc -l) copies"
[ "$(cat "$remote/Copia/g-8.txt")" = "g otra vez" ] || fail "the file written again lost its copy"
! grep -q 'Copia/g-8.txt$' "$home/deletes.log" || fail "the old deletion of g-8.txt ran"
rm "$home/slow"
echo "ok: a file written again while its deletion waits keeps its new copy"

# 3. A removal while the WebDAV server is down, done once it answers again.
echo w1 > "$web/w1.txt"
on_dav() { [ -e "$dav/Copia/$1" ] && [ "$(open_rows)" = 0 ]; }
wait_until 600 on_dav w1.txt || fail "w1.txt did not reach the WebDAV server"
stop_server
rm "$web/w1.txt"
kept() { [ "$(q "SELECT COUNT(*) FROM pending_deletions WHERE remote_spec = 'web:Copia/w1.txt'")" = 1 ] &&
  grep -q "Eliminación guardada hasta que 'web' responda: web:Copia/w1.txt" "$log"; }
wait_until 1800 kept || fail "the failed deletion was not kept"
start_server
echo w2 > "$web/w2.txt"
done_after() { [ ! -e "$dav/Copia/w1.txt" ] && [ -e "$dav/Copia/w2.txt" ] && [ "$(pending_deletions)" = 0 ]; }
wait_until 600 done_after || fail "the kept deletion did not run once the server answered"
echo "ok: a removal made while the server was down is done once it answers"

# 4. A folder of 50 files renamed, then removed: nothing of it stays.
mkdir "$docs/Carpeta"
i=1
while [ "$i" -le 50 ]; do echo "c $i" > "$docs/Carpeta/c-$i.txt"; i=$((i + 1)); done
mkdir -p "$docs/Carpeta/vacia/honda"
indexed() { [ "$(q "SELECT COUNT(*) FROM file_index WHERE full_path LIKE '$docs/Carpeta/%'")" = 50 ]; }
copied() { [ "$(find "$remote/Copia/$1" -type f 2>/dev/null | wc -l)" = 50 ] && [ "$(open_rows)" = 0 ]; }
wait_until 600 copied Carpeta || fail "the folder was not copied"
wait_until 300 indexed || fail "the folder's files were not indexed"
mv "$docs/Carpeta" "$docs/Nueva"
renamed() { [ ! -e "$remote/Copia/Carpeta" ] && copied Nueva && [ "$(pending_deletions)" = 0 ]; }
wait_until 900 renamed ||
  fail "the old name stayed at the remote: $(find "$remote/Copia/Carpeta" -type f 2>/dev/null | wc -l) files"
! grep -q "is a directory or doesn't exist" "$log" || fail "a folder went to deletefile"
rm -r "$docs/Nueva"
gone() { [ ! -e "$remote/Copia/Nueva" ] && [ "$(pending_deletions)" = 0 ]; }
wait_until 900 gone || fail "the removed folder stayed at the remote: $(find "$remote/Copia/Nueva" | wc -l)"
! grep 'Error propagando eliminación' "$log" | grep -q 'ETA' || fail "a WARN line holds progress text"
echo "ok: a folder renamed or removed leaves nothing at the remote"

stop_program TERM
stop_server
echo "remote back test passed"
