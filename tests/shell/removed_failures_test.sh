#!/bin/sh
# The real program, Debian's rclone and its WebDAV server behind a front end
# that answers every upload 507: files it refused count as errors and are
# listed among the failures until the user removes them (a file, or a folder
# holding one), seen live and at the next start after a removal made while
# the program was not running; a refused file in a rule whose folder (a
# tmpfs) was unmounted goes on counting, live and at the next start.
set -eu
bin=$1
. "$(dirname "$0")/common.sh"
unset APPDATA
data=$home/.config/Veltrimak
dav=$home/dav
lleno=$home/Lleno
disco=$home/Disco
mkdir -p "$data" "$dav" "$lleno/sub" "$disco"

# The rule folder that is unmounted: a tmpfs of its own.
mount_tmpfs 1m "$disco"

port=$(random_port)
start_server
start_front_end put-507
printf '[web]\ntype = webdav\nurl = http://127.0.0.1:%s\nvendor = other\n' "$front_port" \
  > "$data/rclone.conf"

rule() {  # id folder
  printf '{"rule":{"id":"%s","name":"%s","source_path":"%s","targets":[{"id":"t-%s",' \
    "$1" "$1" "$2" "$1"
  printf '"remote_name":"web","remote_path":"%s","protocol":"webdav","display_name":"web"}],' "$1"
  printf '"sync_mode":"realtime","strategy":"copy","filter_preset":"none","custom_excludes":[],'
  printf '"encryption_enabled":false,"enabled":true,"conflict_strategy":"keep_local"}}'
}
for r in "lleno:$lleno" "disco:$disco"; do
  "$bin/veltrimak-invoke" save_sync_rule "$(rule "${r%%:*}" "${r#*:}")" > /dev/null ||
    fail "rule ${r%%:*} not saved"
done

q() { sqlite3 -cmd ".timeout 5000" "$db" "$1"; }
open_rows() { q "SELECT COUNT(*) FROM task_queue WHERE status IN ('pending','retry_pending','in_progress')"; }
idle() { [ "$(open_rows)" = 0 ]; }
errors() { bridge_call get_app_status | sed -n 's/.*"recent_errors":\([0-9]*\).*/\1/p'; }
# The failures listed, their files' names one per line, sorted.
listed() {
  bridge_call get_sync_failures | tr '{' '\n' | sed -n 's/.*"filename":"\([^"]*\)".*/\1/p' | sort |
    tr '\n' ' '
}
counted() { [ "$(errors)" = "$1" ] && [ "$(listed)" = "$2" ]; }
expect_counted() {  # errors listed why
  wait_until 300 counted "$1" "$2" ||
    fail "$3: $(errors) errors, listed: $(listed); $(bridge_call get_sync_failures)"
}

for f in a.txt b.txt guardado.txt; do echo "$f" > "$lleno/$f"; done
echo c > "$lleno/sub/c.txt"
echo m > "$disco/m.txt"
use_bridge
start_program
expect_counted 5 "a.txt b.txt c.txt guardado.txt m.txt " "the refused files are not all counted"
wait_until 300 idle || fail "the uploads did not end: $(open_rows) open rows"
echo "ok: the five refused files count"

# 1. Live: a file and a folder holding one removed; the unmounted folder's
# file still counts.
rm "$lleno/a.txt"
rm -r "$lleno/sub"
umount "$disco"
expect_counted 3 "b.txt guardado.txt m.txt " "the removed failing files still count"
wait_until 100 grep -q "Carpeta de la regla 'disco' no disponible" "$log" ||
  fail "no line for the unmounted rule folder"
sleep 6
counted 3 "b.txt guardado.txt m.txt " || fail "the unmounted folder's file stopped counting: $(listed)"
[ "$(q "SELECT COUNT(*) FROM task_queue WHERE status = 'failed'")" = 5 ] ||
  fail "a failed row went: $(q "SELECT local_path, status FROM task_queue")"
echo "ok: files removed live stop counting, the unmounted folder's goes on"

# 2. A removal while the program was not running, seen at the next start;
# the unmounted folder still settles nothing.
stop_program TERM
rm "$lleno/b.txt"
start_program
wait_until 300 idle || fail "the start's copies did not end: $(open_rows) open rows"
expect_counted 2 "guardado.txt m.txt " "the file removed while stopped still counts"
sleep 6
counted 2 "guardado.txt m.txt " || fail "the unmounted folder's file stopped counting: $(listed)"
echo "ok: a file removed while the program was stopped stops counting at the next start"

stop_program TERM
echo "removed failures test passed"
