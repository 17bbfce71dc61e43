#!/bin/sh
# The real program and Debian's rclone against rclone's own WebDAV server on
# 127.0.0.1, which finds names in any letter case as many cloud drives do,
# with two workers and a bandwidth limit: a large file appended to while its
# upload runs ends whole on the server; six files renamed in letter case only
# under `sync` all stay there; a removal made while the server was down is
# done once it is back, with nothing else written meanwhile.
set -eu
bin=$1
. "$(dirname "$0")/common.sh"
data=$home/.config/Veltrimak
big=$home/Grande
names=$home/Nombres
dav=$home/dav
export VELTRIMAK_LOG=debug
mkdir -p "$data" "$big" "$names" "$dav"
port=$(random_port)
printf '[web]\ntype = webdav\nurl = http://127.0.0.1:%s\nvendor = other\n' "$port" \
  > "$data/rclone.conf"

rule() {  # id folder strategy remote-folder
  printf '{"rule":{"id":"%s","name":"%s","source_path":"%s","targets":[{"id":"t-%s",' \
    "$1" "$1" "$2" "$1"
  printf '"remote_name":"web","remote_path":"%s","protocol":"webdav","display_name":"web"}],' "$4"
  printf '"sync_mode":"realtime","strategy":"%s","filter_preset":"none","custom_excludes":[],' "$3"
  printf '"encryption_enabled":false,"enabled":true,"conflict_strategy":"keep_local"}}'
}
for args in "r-big $big copy Grande" "r-names $names sync Nombres"; do
  # shellcheck disable=SC2086
  "$bin/veltrimak-invoke" save_sync_rule "$(rule $args)" > /dev/null || fail "rule not saved: $args"
done
q() { sqlite3 -cmd ".timeout 5000" "$db" "$1"; }
# 16 MiB/s: a 200 MB upload takes about 12 s.
q "INSERT OR REPLACE INTO app_settings (key, value) VALUES ('max_workers', '2'),
   ('bandwidth_limit_kbps', '16384')"
open_rows() { q "SELECT COUNT(*) FROM task_queue WHERE status IN ('pending','retry_pending','in_progress')"; }
pending_deletions() { q "SELECT COUNT(*) FROM pending_deletions"; }
start_server --vfs-case-insensitive
start_program

# 1. A 200 MB file appended to while its upload runs: the watcher hands the
# path on again, and the second upload waits for the first.
dd if=/dev/urandom of="$big/grande.bin" bs=1M count=200 status=none
uploading() { grep -q "Worker procesando: $big/grande.bin" "$log"; }
wait_until 600 uploading || fail "the large file's upload did not start"
sleep 2
dd if=/dev/urandom bs=1M count=8 status=none >> "$big/grande.bin"
whole() { cmp -s "$big/grande.bin" "$dav/Grande/grande.bin" && [ "$(open_rows)" = 0 ]; }
wait_until 1800 whole ||
  fail "the server's copy is not the whole file: $(stat -c %s "$dav/Grande/grande.bin" 2>&1)"
grep -q "En espera de la subida en curso: $big/grande.bin → web:Grande/grande.bin" "$log" ||
  fail "the second upload did not wait for the first"
! grep -q '423 Locked' "$log" || fail "two uploads of the file ran at once"
echo "ok: a file appended to during its upload ends whole on the server"

# 2. Six case-only renames 0.3 s apart under sync: each removal of the old
# name is a deletion of the same object on this server.
for n in 1 2 3 4 5 6; do echo "doc $n" > "$names/Doc$n.txt"; done
on_server() { find "$dav/Nombres" -maxdepth 1 -iname "$1" 2>/dev/null; }
all_six() {
  for n in 1 2 3 4 5 6; do
    [ "$(cat "$(on_server "doc$n.txt")" 2>/dev/null)" = "doc $n" ] || return 1
  done
}
six_up() { all_six && [ "$(open_rows)" = 0 ]; }
wait_until 600 six_up || fail "the six files were not copied"
for n in 1 2 3 4 5 6; do
  mv "$names/Doc$n.txt" "$names/doc$n.txt"
  sleep 0.3
done
deleted() { [ "$(grep -c 'Eliminación propagada: web:Nombres/Doc[1-6].txt$' "$log")" = 6 ]; }
wait_until 900 deleted || fail "the old names' deletions did not run"
settled() { all_six && [ "$(open_rows)" = 0 ] && [ "$(pending_deletions)" = 0 ]; }
wait_until 900 settled || fail "files renamed in letter case are missing: $(ls "$dav/Nombres")"
sleep 3
settled || fail "files renamed in letter case went later: $(ls "$dav/Nombres")"
echo "ok: six case-only renames leave all six files on the server"

# 3. A removal while the server is down, then the server back and nothing
# else written: the kept deletion is tried again on its own.
stop_server
rm "$names/doc1.txt"
kept() {
  [ "$(q "SELECT COUNT(*) FROM pending_deletions WHERE remote_spec = 'web:Nombres/doc1.txt'")" = 1 ] &&
    grep -q "Eliminación guardada hasta que 'web' responda: web:Nombres/doc1.txt" "$log"
}
wait_until 1800 kept || fail "the failed deletion was not kept"
back_at=$(wc -l < "$log")
start_server --vfs-case-insensitive
gone() { [ -z "$(on_server doc1.txt)" ] && [ "$(pending_deletions)" = 0 ]; }
# The retry comes every 2 minutes.
wait_until 2400 gone || fail "the kept deletion did not run once the server was back"
tail -n +"$back_at" "$log" | grep -q "Reintento periódico para 'web': eliminación web:Nombres/doc1.txt" ||
  fail "the deletion did not go by the periodic retry"
! tail -n +"$back_at" "$log" | grep -q 'Transferencia completada' || fail "something else was written"
echo "ok: a deletion kept while the server was down is done once it is back"

stop_program TERM
stop_server
echo "workers test passed"
