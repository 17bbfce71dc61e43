#!/bin/sh
# The real program and Debian's rclone (its own WebDAV server on 127.0.0.1,
# a local remote, a bandwidth limit of 150 KiB/s): a folder copy counts what
# arrived. Files removed while a slow copy runs do not fail it, and the
# conflict policy and the file index then know the files it sent; a file the
# remote refuses fails alone and goes on its own; names with a TAB arrive;
# a keep_both rename refused by a closed port is tried again, counted in the
# status meanwhile, and keeps both once the remote answers. Under sync, a
# folder holding dot-folders, indexed by a rebuild and then moved out, leaves
# nothing at the remote; files removed and renamed while the program was
# stopped are mirrored to plain WebDAV, and so is a file rewritten with the
# same size (in a folder of its own: one where files also went, on a disk
# whose identity is no UUID, would not look like the folder that sent them).
set -eu
bin=$1
. "$(dirname "$0")/common.sh"
unset APPDATA
data=$home/.config/Veltrimak
remote=$home/remote
dav=$home/dav
temp=$home/Temp
dos=$home/Dos
fallo=$home/Fallo
docs=$home/Docs
kb=$home/KB
hs=$home/HS
espejo=$home/Espejo
igual=$home/Igual
mkdir -p "$data" "$remote" "$dav" "$temp" "$dos" "$fallo" "$docs" "$kb" "$hs" "$espejo" "$igual"
port=$(random_port)
printf '[dest]\ntype = alias\nremote = %s\n\n' "$remote" > "$data/rclone.conf"
printf '[web]\ntype = webdav\nurl = http://127.0.0.1:%s\nvendor = other\n' "$port" \
  >> "$data/rclone.conf"

# A port bound and never listening: a connection there is refused.
closed_pid=
trap '[ -z "$pid" ] || kill $pid 2>/dev/null || true; [ -z "$server" ] || kill $server 2>/dev/null || true; [ -z "$closed_pid" ] || kill $closed_pid 2>/dev/null || true; remove_home' EXIT
/usr/bin/python3 -c '
import socket, time
s = socket.socket()
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1], flush=True)
while True:
    time.sleep(60)
' > "$home/closed.port" &
closed_pid=$!
has_port() { [ -s "$home/closed.port" ]; }
wait_until 100 has_port || fail "no closed port"
closed=$(cat "$home/closed.port")
# While $home/refuse exists, keep_both's rename of a remote copy meets the
# closed port.
install_rclone_wrapper "if [ \"\$1\" = moveto ] && [ -e '$home/refuse' ]; then
  export RCLONE_CONFIG_WEB_URL=http://127.0.0.1:$closed
fi"

rule() {  # id folder remote remote-folder conflict [strategy]
  printf '{"rule":{"id":"%s","name":"%s","source_path":"%s","targets":[{"id":"t-%s",' \
    "$1" "$1" "$2" "$1"
  printf '"remote_name":"%s","remote_path":"%s","protocol":"x","display_name":"%s"}],' "$3" "$4" "$3"
  printf '"sync_mode":"realtime","strategy":"%s","filter_preset":"none","custom_excludes":[],' "${6:-copy}"
  printf '"encryption_enabled":false,"enabled":true,"conflict_strategy":"%s"}}' "$5"
}
save() { "$bin/veltrimak-invoke" save_sync_rule "$(rule "$@")" > /dev/null || fail "rule $1 not saved"; }
q() { sqlite3 -cmd ".timeout 5000" "$db" "$1"; }
open_rows() { q "SELECT COUNT(*) FROM task_queue WHERE status IN ('pending','retry_pending','in_progress')"; }
idle() { [ "$(open_rows)" = 0 ]; }
same() { [ "$(cat "$1" 2>/dev/null)" = "$2" ]; }
status_of() { q "SELECT status FROM task_queue WHERE local_path = '$1' ORDER BY rowid DESC LIMIT 1"; }
conflict_copy() { find "$1" -name "$2_conflict_*" | head -n 1; }
# edit_both LOCAL REMOTE-PATH: the remote copy edited by another device after
# the copy, then the file here. On the WebDAV server (a path below $dav) the
# other device uploads through the server, which would not see a file
# changed behind its back, a second after the copy at least (the server gives
# whole seconds, and an edit within the copy's own second is no later than
# it); on the local remote it writes the file, its time a little ahead so
# that it is later than the copy's second.
echo "de otro equipo" > "$home/other.txt"
printf '[web]\ntype = webdav\nurl = http://127.0.0.1:%s\nvendor = other\n' "$port" > "$home/other.conf"
edit_both() {
  case $2 in
    "$dav"/*)
      sleep 1.1
      RCLONE_CONFIG=$home/other.conf /usr/bin/rclone copyto "$home/other.txt" "web:${2#"$dav"/}" ||
        fail "the other device's edit of $2" ;;
    *)
      cp "$home/other.txt" "$2"
      touch -d "@$(($(date +%s) + 5))" "$2" ;;
  esac
  echo "editado aquí" > "$1"
}
# both_kept REMOTE STEM: keep_both sent the edit here and kept the other one
# beside it.
both_kept() {
  idle && same "$1" "editado aquí" && kept=$(conflict_copy "$(dirname "$1")" "$2") &&
    [ -n "$kept" ] && same "$kept" "de otro equipo"
}

# Everything here is there before the first start.
for folder in "$temp" "$dos"; do
  for i in 1 2 3 4; do head -c 1048576 /dev/urandom > "$folder/f$i.bin"; done
  echo temporal > "$folder/zz.tmp"
done
echo temporal > "$dos/zz2.tmp"
for name in a b bloqueado; do echo "$name de aquí" > "$fallo/$name.txt"; done
mkdir -p "$remote/Fallo/bloqueado.txt"
echo ocupa > "$remote/Fallo/bloqueado.txt/dentro.txt"
tab=$(printf '\t')
for ext in txt md csv; do echo "tab $ext" > "$docs/tab${tab}name.$ext"; done
i=1
while [ "$i" -le 20 ]; do echo "doc $i" > "$docs/doc-$i.txt"; i=$((i + 1)); done
echo "k de aquí" > "$kb/k.txt"
mkdir -p "$hs/.oculta" "$hs/Foto/.thumbs"
for i in 1 2 3; do
  echo "oculto $i" > "$hs/.oculta/h$i.txt"
  echo "miniatura $i" > "$hs/Foto/.thumbs/t$i.jpg"
done
echo foto > "$hs/Foto/f.jpg"
for name in keep keep2 gone old; do echo "$name" > "$espejo/$name.txt"; done
head -c 3286 /dev/urandom | base64 -w 0 | head -c 3286 > "$igual/same.txt"
save temp "$temp" web Temp keep_both
save dos "$dos" web Dos keep_both
save fallo "$fallo" dest Fallo keep_both
save docs "$docs" dest Docs keep_local
save kb "$kb" web KB keep_both
save hs "$hs" dest HS keep_local sync
save espejo "$espejo" web Espejo keep_local sync
save igual "$igual" web Igual keep_local sync
q "INSERT OR REPLACE INTO app_settings (key, value) VALUES ('bandwidth_limit_kbps', '150')"
start_server

# 1. The first copies; one file, and then two, removed 3 s into the slow
# ones: both complete, say so, and their files are known afterwards.
start_program
copying() {
  grep -q "Ejecutando rclone: rclone copy $temp web:Temp --files-from-raw" "$log" &&
    grep -q "Ejecutando rclone: rclone copy $dos web:Dos --files-from-raw" "$log"
}
wait_until 600 copying || fail "the slow copies did not start"
sleep 3
rm "$temp/zz.tmp" "$dos/zz.tmp" "$dos/zz2.tmp"
first_copies() {
  idle && [ -f "$dav/Temp/f4.bin" ] && [ -f "$dav/Dos/f4.bin" ] && [ -f "$remote/Fallo/b.txt" ] &&
    [ -f "$remote/Docs/doc-20.txt" ] && [ -f "$dav/KB/k.txt" ] && [ -f "$remote/HS/Foto/.thumbs/t3.jpg" ] &&
    [ -f "$dav/Espejo/old.txt" ] && [ -f "$dav/Igual/same.txt" ]
}
wait_until 1800 first_copies || fail "the first copies did not end"
for folder in "$temp" "$dos"; do
  [ "$(status_of "$folder")" = completed ] ||
    fail "the copy of $folder: $(q "SELECT status, last_error FROM task_queue WHERE local_path = '$folder'")"
  for i in 1 2 3 4; do cmp -s "$folder/f$i.bin" "$dav/${folder##*/}/f$i.bin" || fail "$folder/f$i.bin"; done
done
grep -q "Copia de $temp: 1 archivos ya no existían al copiarlos; el resto se copió" "$log" ||
  fail "no INFO line for the file gone from $temp"
grep -q "Copia de $dos: 2 archivos ya no existían al copiarlos; el resto se copió" "$log" ||
  fail "no INFO line for the files gone from $dos"
[ "$(q "SELECT COUNT(*) FROM task_queue WHERE local_path LIKE '%/zz%.tmp' OR status = 'failed' AND local_path LIKE '$home/Temp%'")" = 0 ] ||
  fail "rows for the files gone: $(q "SELECT local_path, status FROM task_queue WHERE local_path LIKE '%/zz%'")"
known() {
  [ "$(q "SELECT COUNT(*) FROM file_index WHERE full_path LIKE '$temp/f%.bin' OR full_path LIKE '$dos/f%.bin'")" = 8 ]
}
wait_until 600 known || fail "the index does not know the files the copies sent"
edit_both "$temp/f1.bin" "$dav/Temp/f1.bin"
wait_until 600 both_kept "$dav/Temp/f1.bin" f1 || fail "keep_both did not keep both copies of f1.bin"
echo "ok: files removed during a slow copy leave it completed, and its files known"

# 2. The file the remote refuses fails alone; the copy counts for the rest.
[ "$(status_of "$fallo")" = completed ] || fail "the copy of $fallo: $(status_of "$fallo")"
[ "$(status_of "$fallo/bloqueado.txt")" = failed ] ||
  fail "the refused file's own task: $(q "SELECT status, last_error FROM task_queue WHERE local_path = '$fallo/bloqueado.txt'")"
"$bin/veltrimak-invoke" get_app_status | grep -q '"recent_errors":[1-9]' ||
  fail "the refused file is not counted: $("$bin/veltrimak-invoke" get_app_status)"
edit_both "$fallo/b.txt" "$remote/Fallo/b.txt"
wait_until 600 both_kept "$remote/Fallo/b.txt" b || fail "keep_both did not keep both copies of b.txt"
echo "ok: a file the remote refuses fails alone, and the policy knows the others"

# 3. Three names with a TAB beside twenty others: all at the remote.
[ "$(find "$remote/Docs" -type f | wc -l)" = 23 ] ||
  fail "the remote holds $(find "$remote/Docs" -type f | wc -l) of 23 files"
for ext in txt md csv; do
  same "$remote/Docs/tab${tab}name.$ext" "tab $ext" || fail "tab<TAB>name.$ext did not arrive"
done
echo "ok: names with a TAB arrive"

# 4. An index rebuild, then the folders holding dot-folders moved out of a
# sync rule: every file the copy sent goes from the remote.
"$bin/veltrimak-invoke" rebuild_file_index > /dev/null || fail "the index rebuild"
[ "$(q "SELECT COUNT(*) FROM file_index WHERE full_path LIKE '$hs/%'")" = 7 ] ||
  fail "the rebuild indexed $(q "SELECT COUNT(*) FROM file_index WHERE full_path LIKE '$hs/%'") of 7 files of $hs"
mv "$hs/.oculta" "$home/oculta-fuera"
mv "$hs/Foto" "$home/Foto-fuera"
emptied() { idle && [ -z "$(find "$remote/HS" -type f)" ]; }
wait_until 900 emptied || fail "left at the remote: $(find "$remote/HS" -type f)"
echo "ok: folders holding dot-folders, moved out of a sync rule after a rebuild, leave nothing"

# 5. A remote edit and one here while the program is stopped; the restart's
# copy meets a closed port for the rename only. The file waits for its next
# attempt, counted in the status, and keeps both once the port is answered.
stop_program TERM
edit_both "$kb/k.txt" "$dav/KB/k.txt"
: > "$home/refuse"
# And, for 6., a removal, a rename and a same-size rewrite meanwhile.
rm "$espejo/gone.txt"
mv "$espejo/old.txt" "$espejo/new.txt"
head -c 3286 /dev/urandom | base64 -w 0 | head -c 3286 > "$igual/same.txt"
start_program
waiting() { [ "$(status_of "$kb/k.txt")" = retry_pending ]; }
wait_until 900 waiting ||
  fail "no retry for the refused rename: $(q "SELECT status, last_error FROM task_queue WHERE local_path = '$kb/k.txt'")"
grep -q "⟳ Reintento 1/5 para $kb/k.txt (espera: [0-9]*s): Problema de conexión. Se reintentará automáticamente." "$log" ||
  fail "no retry line for k.txt"
status=$("$bin/veltrimak-invoke" get_app_status)
echo "$status" | grep -q '"all_synced":false' || fail "the status while k.txt waits: $status"
echo "$status" | grep -q '"queued_tasks":[1-9]' || fail "the status while k.txt waits: $status"
same "$dav/KB/k.txt" "de otro equipo" || fail "the remote edit was overwritten"
rm "$home/refuse"
wait_until 900 both_kept "$dav/KB/k.txt" k || fail "the local edit of k.txt did not arrive: $(ls "$dav/KB")"
[ "$(status_of "$kb/k.txt")" = completed ] || fail "k.txt's own task: $(status_of "$kb/k.txt")"
echo "ok: a rename refused during a folder copy is tried again and keeps both"

# 6. What changed in the sync rule's folder while the program was stopped is
# mirrored to the plain WebDAV remote.
mirrored() {
  idle && [ "$(cd "$dav/Espejo" && ls | tr '\n' ' ')" = "keep.txt keep2.txt new.txt " ] &&
    cmp -s "$igual/same.txt" "$dav/Igual/same.txt"
}
wait_until 900 mirrored || fail "the remote after the restart: $(ls "$dav/Espejo" "$dav/Igual")"
echo "ok: removals, renames and same-size edits made while stopped reach plain WebDAV"

stop_program TERM
echo "folder copy outcomes test passed"
