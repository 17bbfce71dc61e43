#!/bin/sh
# The real program and Debian's rclone, with a local remote and a WebDAV
# server (rclone's own) on 127.0.0.1: the copies of whole folders (a rule's
# first copy, the catch-up at each start, a folder moved in) keep the rule's
# promises. Conflict policies hold for files only a folder copy uploaded and
# across restarts; the rule's filter holds for what they send; a new tree
# crosses the wire once; a same-size edit reaches a plain WebDAV server; a
# folder there before the start, renamed under `sync`, leaves nothing of its
# old name behind.
set -eu
bin=$1
. "$(dirname "$0")/common.sh"
unset APPDATA
data=$home/.config/Veltrimak
remote=$home/remote
dav=$home/dav
both=$home/Ambos
ask=$home/Preguntar
dev=$home/Codigo
build=$home/Proyecto/build
tree=$home/Arbol
mirror=$home/Espejo
web=$home/Web
mkdir -p "$data" "$remote" "$dav" "$both" "$ask" "$dev" "$build" "$tree" "$mirror" "$web"
port=$(random_port)
printf '[dest]\ntype = alias\nremote = %s\n\n' "$remote" > "$data/rclone.conf"
printf '[web]\ntype = webdav\nurl = http://127.0.0.1:%s\nvendor = other\n' "$port" \
  >> "$data/rclone.conf"

server=
trap '[ -z "$pid" ] || kill $pid 2>/dev/null || true; [ -z "$server" ] || kill $server 2>/dev/null || true; remove_home' EXIT
RCLONE_CONFIG=$home/server.conf /usr/bin/rclone serve webdav "$dav" --addr "127.0.0.1:$port" \
  >> "$home/server.log" 2>&1 &
server=$!
answers() { curl -s -o /dev/null "http://127.0.0.1:$port/"; }
wait_until 100 answers || fail "the WebDAV server did not start"

rule() {  # id folder remote remote-folder strategy conflict preset
  printf '{"rule":{"id":"%s","name":"%s","source_path":"%s","targets":[{"id":"t-%s",' \
    "$1" "$1" "$2" "$1"
  printf '"remote_name":"%s","remote_path":"%s","protocol":"x","display_name":"%s"}],' "$3" "$4" "$3"
  printf '"sync_mode":"realtime","strategy":"%s","filter_preset":"%s","custom_excludes":[],' "$5" "$7"
  printf '"encryption_enabled":false,"enabled":true,"conflict_strategy":"%s"}}' "$6"
}
save() { "$bin/veltrimak-invoke" save_sync_rule "$(rule "$@")" > /dev/null || fail "rule $1 not saved"; }
q() { sqlite3 -cmd ".timeout 5000" "$db" "$1"; }
open_rows() { q "SELECT COUNT(*) FROM task_queue WHERE status IN ('pending','retry_pending','in_progress')"; }
idle() { [ "$(open_rows)" = 0 ]; }
same() { [ "$(cat "$1" 2>/dev/null)" = "$2" ]; }

# Everything here was there before the first start.
echo "a de aquí" > "$both/a.txt"
echo "b de aquí" > "$both/b.txt"
echo "c de aquí" > "$ask/c.txt"
for name in src/main.c node_modules/pkg/index.js .git/HEAD Thumbs.db 'docs/~$doc.docx' \
  'docs/.~lock.a.odt#' docs/plan.txt; do
  mkdir -p "$(dirname "$dev/$name")"
  echo x > "$dev/$name"
done
echo objeto > "$build/main.o"
mkdir -p "$mirror/Vieja"
i=1
while [ "$i" -le 50 ]; do echo "v $i" > "$mirror/Vieja/v-$i.txt"; i=$((i + 1)); done
echo "hello world A" > "$web/one.txt"
save ambos "$both" dest Ambos copy keep_both none
save preguntar "$ask" dest Preguntar copy ask_user none
save codigo "$dev" dest Codigo copy keep_local developer
save compilado "$build" dest Compilado copy keep_local developer
save arbol "$tree" dest Arbol copy keep_local none
save espejo "$mirror" dest Espejo sync keep_local none
save web "$web" web Web copy keep_local none

# 1. The first start: every rule's first copy.
start_program
first_copies() {
  idle && same "$remote/Ambos/b.txt" "b de aquí" && same "$remote/Preguntar/c.txt" "c de aquí" &&
    [ -f "$remote/Codigo/src/main.c" ] && same "$dav/Web/one.txt" "hello world A" &&
    [ "$(find "$remote/Espejo/Vieja" -type f 2>/dev/null | wc -l)" = 50 ]
}
wait_until 1200 first_copies || fail "the first copies did not arrive"

# 2. The rule's filter holds for what its copies send.
left_in=$(cd "$remote/Codigo" && find . -type f | sort | tr '\n' ' ')
[ "$left_in" = "./docs/plan.txt ./src/main.c " ] || fail "the developer rule's first copy sent: $left_in"
[ "$(grep -c "Regla 'compilado': el filtro 'developer' excluye su propia carpeta" "$log")" = 1 ] ||
  fail "no single WARN for the rule whose folder its filter catches"
[ ! -e "$remote/Compilado/main.o" ] || fail "the rule whose folder its filter catches sent a file"
for name in node_modules/dep/m.js .git/HEAD Thumbs.db 'lib/~$nota.docx' 'lib/.~lock.b.odt#' \
  lib/ok.js; do
  mkdir -p "$(dirname "$home/fuera/Modulo/$name")"
  echo m > "$home/fuera/Modulo/$name"
done
mv "$home/fuera/Modulo" "$dev/Modulo"
moved_in() { idle && [ -f "$remote/Codigo/Modulo/lib/ok.js" ]; }
wait_until 600 moved_in || fail "the folder moved in did not arrive"
left_in=$(cd "$remote/Codigo/Modulo" && find . -type f | sort | tr '\n' ' ')
[ "$left_in" = "./lib/ok.js " ] || fail "a folder moved in sent: $left_in"
echo "ok: the rule's filter holds for its first copy and a folder moved in"

# 3. A file only the first copy uploaded, its remote copy edited elsewhere,
# then edited here: keep_both keeps both.
echo "a de otro equipo" > "$remote/Ambos/a.txt"
echo "a editado aquí" > "$both/a.txt"
conflict_copy() { find "$remote/Ambos" -name "$1_conflict_*.txt" | head -n 1; }
kept_both() { idle && same "$remote/Ambos/a.txt" "a editado aquí" && [ -n "$(conflict_copy a)" ]; }
wait_until 600 kept_both || fail "keep_both did not keep both copies of a.txt"
same "$(conflict_copy a)" "a de otro equipo" || fail "the conflict copy of a.txt lost the remote edit"
echo "ok: a file only the first copy uploaded keeps both copies"

# 4. Remote edits while the program is stopped; at the restart's catch-up
# keep_both keeps both and ask_user leaves the remote edit, and so does the
# start after that.
stop_program TERM
echo "b de otro equipo" > "$remote/Ambos/b.txt"
echo "c de otro equipo" > "$remote/Preguntar/c.txt"
start_program
caught_up() {
  idle && [ -n "$(conflict_copy b)" ] && grep -q "Conflicto detectado (AskUser): esperando confirmación para $ask/c.txt" "$log"
}
wait_until 600 caught_up || fail "the restart's copies did not settle the remote edits"
same "$(conflict_copy b)" "b de otro equipo" || fail "keep_both lost the remote edit of b.txt"
same "$remote/Ambos/b.txt" "b de aquí" || fail "keep_both did not upload b.txt"
same "$remote/Preguntar/c.txt" "c de otro equipo" || fail "ask_user lost the remote edit"
stop_program TERM
start_program
asked_twice() {
  idle && [ "$(grep -c "esperando confirmación para $ask/c.txt" "$log")" -ge 2 ]
}
wait_until 600 asked_twice || fail "the next start did not ask again"
same "$remote/Preguntar/c.txt" "c de otro equipo" || fail "the next start overwrote the remote edit"
[ "$(find "$remote/Ambos" -name 'b_conflict_*' | wc -l)" = 1 ] || fail "b.txt was renamed again"
echo "ok: remote edits made while the program was stopped are kept"

# 5. A new tree of 10 folders of 10 files crosses the wire once per folder at
# most.
i=1
while [ "$i" -le 10 ]; do
  mkdir -p "$home/molde/Nuevo/d$i"
  j=1
  while [ "$j" -le 10 ]; do echo "$i $j" > "$home/molde/Nuevo/d$i/f$j.txt"; j=$((j + 1)); done
  i=$((i + 1))
done
cp -r "$home/molde/Nuevo" "$tree/Nuevo"
tree_there() { idle && [ "$(find "$remote/Arbol/Nuevo" -type f 2>/dev/null | wc -l)" = 100 ]; }
wait_until 600 tree_there || fail "the new tree did not arrive"
runs=$(grep -c "Worker procesando: $tree/Nuevo" "$log" || true)
[ "$runs" -le 11 ] || fail "the new tree took $runs runs"
diff -r "$home/molde/Nuevo" "$remote/Arbol/Nuevo" > /dev/null || fail "the tree arrived changed"
echo "ok: a new tree of 10 x 10 files took $runs runs"

# 6. An edit that keeps the size reaches a WebDAV server, which keeps no
# modification times.
echo "hello world B" > "$web/one.txt"
sent_again() { idle && same "$dav/Web/one.txt" "hello world B"; }
wait_until 600 sent_again || fail "the same-size edit did not reach the WebDAV server"
echo "ok: a same-size edit reaches a WebDAV remote"

# 7. A folder there before the start, uploaded by the first copy, renamed
# under sync: nothing stays under the old name.
indexed() {
  [ "$(q "SELECT COUNT(*) FROM file_index WHERE full_path LIKE '$mirror/Vieja/%'")" = 50 ]
}
wait_until 600 indexed || fail "the first copy did not make the folder's files known"
mv "$mirror/Vieja" "$mirror/Nueva"
renamed() {
  idle && [ ! -e "$remote/Espejo/Vieja" ] &&
    [ "$(find "$remote/Espejo/Nueva" -type f 2>/dev/null | wc -l)" = 50 ] &&
    grep -q "Eliminación propagada: dest:Espejo/Vieja$" "$log"
}
wait_until 900 renamed ||
  fail "the old name stayed: $(find "$remote/Espejo/Vieja" -type f 2>/dev/null | wc -l) files"
echo "ok: a folder renamed under sync leaves nothing under its old name"

stop_program TERM
echo "folder copies test passed"
