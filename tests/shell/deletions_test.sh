#!/bin/sh
# The real program, Debian's rclone behind a slow stand-in and a local
# remote, under strategy `sync`: removals still to be mirrored when the
# program is ended run at its next start (less one whose file came back),
# and removals coalesced into one batch are mirrored under `sync` and left
# alone under `copy`, with no failed upload for a file that is simply gone.
set -eu
bin=$1
. "$(dirname "$0")/common.sh"
data=$home/.config/Veltrimak
docs=$home/Documentos
remote=$home/remote
mkdir -p "$data" "$docs" "$remote/Copia"
printf '[dest]\ntype = alias\nremote = %s\n' "$remote" > "$data/rclone.conf"

install_slow_deleting_rclone

rule='{"rule":{"id":"r1","name":"Documentos","source_path":"'$docs'","targets":[{"id":"t1",
"remote_name":"dest","remote_path":"Copia","protocol":"alias","display_name":"dest"}],
"sync_mode":"realtime","strategy":"sync","filter_preset":"none","custom_excludes":[],
"encryption_enabled":false,"enabled":true,"conflict_strategy":"keep_local"}}'
"$bin/veltrimak-invoke" save_sync_rule "$rule" > /dev/null || fail "rule not saved"
sqlite3 "$db" "INSERT OR REPLACE INTO app_settings (key, value) VALUES ('max_workers', '3')"

q() { sqlite3 -cmd ".timeout 5000" "$db" "$1"; }
remote_count() { find "$remote/Copia" -type f -name "$1" | wc -l; }
open_rows() { q "SELECT COUNT(*) FROM task_queue WHERE status IN ('pending','retry_pending','in_progress')"; }
uploaded() { [ "$(remote_count "$1")" = "$2" ] && [ "$(open_rows)" = 0 ]; }
write_files() {  # prefix count
  i=1
  while [ "$i" -le "$2" ]; do echo "$1 $i" > "$docs/$1-$i.txt"; i=$((i + 1)); done
}

# 1. 250 files copied, removed in groups of 50 (each group its own delivery),
# then SIGTERM while most deletions still wait their turn.
write_files f 250
start_program
wait_until 1200 uploaded 'f-*' 250 || fail "the 250 files were not copied: $(remote_count 'f-*')"
: > "$home/slow"
for group in 0 1 2 3 4; do
  i=$((group * 50 + 1))
  while [ "$i" -le $((group * 50 + 50)) ]; do rm "$docs/f-$i.txt"; i=$((i + 1)); done
  sleep 1.5  # the next group falls into a delivery of its own
done
# Every removal is stored or already mirrored.
propagated() { grep -c 'Eliminación propagada: dest:Copia/f-' "$log" || true; }
all_seen() { [ $(($(q "SELECT COUNT(*) FROM pending_deletions") + $(propagated))) -ge 250 ]; }
wait_until 300 all_seen || fail "removals not all stored: $(q "SELECT COUNT(*) FROM pending_deletions")"
stop_program TERM
left=$(q "SELECT COUNT(*) FROM pending_deletions")
[ "$left" -gt 0 ] || fail "no deletion was left for the next start"
[ "$(grep -c "Eliminaciones pendientes para el próximo arranque: $left\$" "$log")" = 1 ] ||
  fail "no single INFO line with the $left pending deletions"
! grep -q 'Error ejecutando deletefile\|Error propagando eliminación' "$log" ||
  fail "a deletion cut off by the shutdown was reported as failed"
! grep -q 'no terminó a tiempo' "$log" || fail "a task outlived the shutdown"

# One file whose deletion is pending comes back while the program is off.
back=$(q "SELECT local_path FROM pending_deletions ORDER BY id DESC LIMIT 1")
echo vuelta > "$back"
name=$(basename "$back")
rm "$home/slow"
: > "$home/deletes.log"
start_program
nothing_pending() {
  [ "$(q "SELECT COUNT(*) FROM pending_deletions")" = 0 ] && [ "$(remote_count 'f-*')" = 1 ] &&
    [ "$(open_rows)" = 0 ]
}
wait_until 1200 nothing_pending ||
  fail "pending deletions did not run: $(q "SELECT COUNT(*) FROM pending_deletions") rows, $(remote_count 'f-*') copies"
[ "$(cat "$remote/Copia/$name")" = vuelta ] || fail "the file put back is not at the remote"
! grep -q "Copia/$name\$" "$home/deletes.log" || fail "the deletion of a file put back ran"
echo "ok: deletions cut off by the shutdown ran at the next start"

# 2. 60 files removed at once: one batch, mirrored under sync.
write_files s 60
wait_until 600 uploaded 's-*' 60 || fail "the 60 files were not copied"
rm "$docs"/s-*.txt
mirrored() { [ "$(remote_count 's-*')" = 0 ] && [ "$(q "SELECT COUNT(*) FROM pending_deletions")" = 0 ]; }
wait_until 600 mirrored || fail "the batch of removals was not mirrored: $(remote_count 's-*') left"
[ "$(q "SELECT COUNT(*) FROM task_queue WHERE status = 'failed'")" = 0 ] ||
  fail "a removed file became a failed upload"
echo "ok: a batch of 60 removals under sync"

# ... and only forgotten by the index under copy (read afresh for each event).
q "UPDATE sync_rules SET strategy = 'copy' WHERE id = 'r1'"
write_files c 60
wait_until 600 uploaded 'c-*' 60 || fail "the 60 files were not copied under copy"
indexed() { q "SELECT COUNT(*) FROM file_index WHERE filename LIKE 'c-%'"; }
indexed_are() { [ "$(indexed)" = "$1" ]; }
wait_until 100 indexed_are 60 || fail "the 60 files were not indexed: $(indexed)"
rm "$docs"/c-*.txt
wait_until 300 indexed_are 0 || fail "the removed files are still indexed: $(indexed)"
[ "$(remote_count 'c-*')" = 60 ] || fail "copies were deleted under copy"
[ "$(q "SELECT COUNT(*) FROM task_queue WHERE status = 'failed'")" = 0 ] ||
  fail "a removed file became a failed upload under copy"
[ "$(q "SELECT COUNT(*) FROM pending_deletions")" = 0 ] || fail "a deletion was stored under copy"
echo "ok: a batch of 60 removals under copy"

stop_program TERM
echo "deletions test passed"
