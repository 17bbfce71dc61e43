#!/bin/sh
# The real program, Debian's rclone and a local remote, with names a hostile
# user of a synced folder may choose: links to folders outside and to the
# data folder, FIFOs, a name "..\victim.txt", a name that is not UTF-8 beside
# its look-alike, and a stored task whose file became a FIFO. Nothing but the
# plain files is copied, nothing beside the target folder is written or
# deleted, no rclone child is left waiting, and a removal deletes only its
# own copy. Rule folders that are not allowed are refused before the start.
set -eu
bin=$1
. "$(dirname "$0")/common.sh"
unset APPDATA
export VELTRIMAK_LOG=debug
remote=$home/remote
alias_remote dest "$remote"
data=$(dirname "$db")
docs=$home/Documentos
outside=$home/fuera
mkdir -p "$data/inbox" "$data/models" "$docs" "$remote/Copia" "$outside"
echo secreto > "$outside/secreto.txt"

rule() {  # id folder enabled [remote-folder]
  printf '{"rule":{"id":"%s","name":"Regla %s","source_path":"%s","targets":[{"id":"t1",' \
    "$1" "$1" "$2"
  printf '"remote_name":"dest","remote_path":"%s","protocol":"alias","display_name":"dest"}],' \
    "${4:-Copia}"
  printf '"sync_mode":"realtime","strategy":"sync","filter_preset":"default","custom_excludes":[],'
  printf '"encryption_enabled":false,"enabled":%s,"conflict_strategy":"keep_local"}}' "$3"
}
q() { sqlite3 -cmd ".timeout 5000" "$db" "$1"; }
open_rows() { q "SELECT COUNT(*) FROM task_queue WHERE status IN ('pending','retry_pending','in_progress')"; }
settled() { [ "$(open_rows)" = 0 ]; }
# The rclone children of this run's program (tests run side by side).
rclone_children() {
  for p in $(pgrep -x rclone); do
    if tr '\0' '\n' < "/proc/$p/environ" 2>/dev/null | grep -qx "HOME=$home"; then echo "$p"; fi
  done
}
no_rclone_child() { [ -z "$(rclone_children)" ]; }
arrived() { [ -f "$remote/Copia/$1" ] && [ "$(cat "$remote/Copia/$1")" = "$2" ] && settled; }

# 1. Rule folders that are not allowed: nothing is stored for them.
ln -s "$data" "$home/datos"
for folder in / /tmp/.. "" Documentos "$data" "$data/models" "$home/datos" "$home/datos/inbox/.."; do
  if answer=$("$bin/veltrimak-invoke" save_sync_rule "$(rule bad "$folder" false)" 2>/dev/null); then
    fail "a rule on '$folder' was stored"
  fi
  [ "$answer" = 'Error guardando regla: carpeta no permitida' ] ||
    fail "rule on '$folder': $answer"
done
[ "$(q "SELECT COUNT(*) FROM sync_rules")" = 0 ] || fail "a refused rule is stored"
"$bin/veltrimak-invoke" save_sync_rule "$(rule inbox "$data/inbox" false Buzon)" > /dev/null ||
  fail "the rule on the inbox was refused"
"$bin/veltrimak-invoke" save_sync_rule "$(rule r1 "$docs" true)" > /dev/null ||
  fail "the rule on the documents was refused"
echo "ok: rule folders that are not allowed are refused"

start_program

# 2. Links to a folder outside, to the data folder and to a file, beside a
# plain file: only the plain file arrives.
ln -s /usr/share/doc "$docs/dirlink"
ln -s "$data" "$docs/datalink"
ln -s "$outside" "$docs/fuera"
ln -s "$outside/secreto.txt" "$docs/filelink"
echo simple > "$docs/plain.txt"
wait_until 600 arrived plain.txt simple || fail "the plain file beside the links did not arrive"
wait_until 300 settled || fail "tasks left open after the links"
[ "$(ls -A "$remote/Copia")" = plain.txt ] || fail "more than the plain file arrived: $(ls -A "$remote/Copia")"
[ -z "$(find "$remote" -name 'rclone.conf' -o -name '.config_key' -o -name 'veltrimak.db*' -o -name secreto.txt)" ] ||
  fail "linked files reached the remote"
echo "ok: links are not copied"

# 3. Five FIFOs, then a plain file: the file arrives and no child waits.
for i in 1 2 3 4 5; do mkfifo "$docs/fifo$i"; done
echo despues > "$docs/after.txt"
wait_until 600 arrived after.txt despues || fail "the file after the FIFOs did not arrive"
wait_until 100 no_rclone_child || fail "an rclone child is still running: $(rclone_children)"
for i in 1 2 3 4 5; do
  [ ! -e "$remote/Copia/fifo$i" ] || fail "fifo$i reached the remote"
  grep -q "Ruta omitida (no es un archivo normal ni una carpeta): $docs/fifo$i\$" "$log" ||
    fail "no DEBUG line for fifo$i"
done
echo "ok: FIFOs hold no worker"

# 4. "..\victim.txt" written and removed under sync: it stays inside the
# target; the file beside the target folder is neither written nor deleted.
echo "al lado" > "$remote/victim.txt"
name='..\victim.txt'
echo dentro > "$docs/$name"
wait_until 600 arrived "$name" dentro || fail "'$name' did not arrive inside the target"
rm "$docs/$name"
gone_inside() { [ ! -e "$remote/Copia/$name" ]; }
wait_until 600 gone_inside || fail "the removal of '$name' was not mirrored inside the target"
[ "$(cat "$remote/victim.txt")" = "al lado" ] || fail "the file beside the target was changed or deleted"
echo "ok: a backslash stays part of the name"

# 5. A name that is not UTF-8 beside its look-alike (U+FFFD): each arrives
# under its own bytes, and the removal of the first deletes its copy only.
bad=$(printf 'bad\377.txt')
alike=$(printf 'bad\357\277\275.txt')
echo crudo > "$docs/$bad"
echo parecido > "$docs/$alike"
wait_until 600 arrived "$bad" crudo || fail "the non-UTF-8 name did not arrive under its bytes"
wait_until 600 arrived "$alike" parecido || fail "the look-alike did not arrive"
rm "$docs/$bad"
bad_gone() { [ ! -e "$remote/Copia/$bad" ] && [ "$(q "SELECT COUNT(*) FROM pending_deletions")" = 0 ]; }
wait_until 600 bad_gone || fail "the removal of the non-UTF-8 name was not mirrored"
[ "$(cat "$remote/Copia/$alike")" = parecido ] || fail "the look-alike's copy was deleted"
[ "$(q "SELECT COUNT(*) FROM task_queue WHERE status = 'failed'")" = 0 ] ||
  fail "an upload failed: $(q "SELECT last_error FROM task_queue WHERE status = 'failed'")"
echo "ok: a name that is not UTF-8 keeps its bytes"
stop_program TERM

# 6. A stored task whose file became a FIFO ends failed at once at the next
# start, without an rclone child that waits for it.
rm -f "$docs/fifo1"
mkfifo "$docs/fifo1"
# Stored as this version stores it, with the mount of the rule's other files.
q "INSERT INTO task_queue (id, rule_id, local_path, target_remote, target_path, operation, status,
   created_at, mount_key) VALUES ('stored-fifo', 'r1', '$docs/fifo1', 'dest', 'Copia/fifo1', 'sync',
   'pending', '2020-01-01T00:00:00+00:00', (SELECT mount_key FROM task_queue WHERE rule_id = 'r1'
   AND local_path LIKE '$docs/%' AND mount_key IS NOT NULL LIMIT 1))"
[ -n "$(q "SELECT mount_key FROM task_queue WHERE id = 'stored-fifo'")" ] || fail "no mount for the stored FIFO"
start_program
failed_row() { [ "$(q "SELECT status || '|' || last_error FROM task_queue WHERE id = 'stored-fifo'")" = "failed|No es un archivo normal: $docs/fifo1" ]; }
wait_until 600 failed_row || fail "the stored task of a FIFO: $(q "SELECT status, last_error FROM task_queue WHERE id = 'stored-fifo'")"
wait_until 300 settled || fail "tasks left open after the restart"
wait_until 100 no_rclone_child || fail "an rclone child is still running after the restart"
stop_program TERM
echo "paths test passed"
