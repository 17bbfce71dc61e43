#!/bin/sh
# The real program, Debian's rclone and a local remote: a rule folder that
# goes away and comes back is watched again; one moved away under `sync`
# costs no remote copy; a removal just before the program is ended still
# reaches the remote at the next start.
set -eu
bin=$1
. "$(dirname "$0")/common.sh"
unset APPDATA
data=$home/.config/Veltrimak
docs=$home/Documentos
src=$home/Espejo
remote=$home/remote
mkdir -p "$data" "$docs" "$src" "$remote" "$home/fakebin"
printf '[dest]\ntype = alias\nremote = %s\n' "$remote" > "$data/rclone.conf"

# rclone stand-in: notes every deletion.
cat > "$home/fakebin/rclone" <<SCRIPT
#!/bin/sh
[ "\$1" != deletefile ] || echo "\$2" >> "$home/deletes.log"
exec /usr/bin/rclone "\$@"
SCRIPT
chmod +x "$home/fakebin/rclone"
export PATH="$home/fakebin:$PATH"
: > "$home/deletes.log"

"$bin/veltrimak-invoke" save_sync_rule "$(rule_json r1 Documentos "$docs" Copia copy)" > /dev/null ||
  fail "rule r1 not saved"
"$bin/veltrimak-invoke" save_sync_rule "$(rule_json r2 Espejo "$src" Espejo sync)" > /dev/null ||
  fail "rule r2 not saved"

q() { sqlite3 -cmd ".timeout 5000" "$db" "$1"; }
has() { [ -f "$remote/$1" ] && [ "$(cat "$remote/$1")" = "$2" ]; }
lines() { grep -c "$1" "$log" || true; }
gone_line() { echo "WARN zadurivud_ivo::watcher: Carpeta de la regla '$1' no disponible: '$2'"; }

open_rows() { q "SELECT COUNT(*) FROM task_queue WHERE status IN ('pending','retry_pending','in_progress')"; }
idle() { [ "$(open_rows)" = 0 ]; }

echo x > "$src/x.txt"
echo y > "$src/y.txt"
start_program
wait_until 600 has Espejo/y.txt y || fail "the sync rule's files were not copied"
# Both rules' first copies are done before their folders go.
wait_until 600 idle || fail "the first copies did not end: $(open_rows) open rows"

# 1. The folder removed, replaced by a file, then made again with a file in it.
rm -rf "$docs"
wait_until 100 grep -q "$(gone_line Documentos "$docs")" "$log" ||
  fail "no line for the removed rule folder"
echo "no soy una carpeta" > "$docs"
sleep 6
rm "$docs"
mkdir "$docs"
echo nuevo > "$docs/nuevo.txt"
wait_until 600 has Copia/nuevo.txt nuevo || fail "a file in the folder made again was not copied"
echo despues > "$docs/despues.txt"
wait_until 600 has Copia/despues.txt despues || fail "the folder made again is not watched"
[ "$(lines "$(gone_line Documentos "$docs")")" = 1 ] || fail "the gone line is not written once"
echo "ok: a rule folder removed and made again is watched again"

# 2. The sync rule's folder moved away, then edited there: nothing is
# deleted at the remote, and the copy there keeps its content.
mv "$src" "$src.old"
echo editado > "$src.old/x.txt"
echo otro > "$src.old/z.txt"
wait_until 100 grep -q "$(gone_line Espejo "$src")" "$log" || fail "no line for the moved rule folder"
sleep 5
[ ! -s "$home/deletes.log" ] || fail "a deletion ran for a moved folder: $(cat "$home/deletes.log")"
has Espejo/x.txt x || fail "the remote copy of x.txt changed"
[ ! -e "$remote/Espejo/z.txt" ] || fail "a file of the moved folder was copied"
mv "$src.old" "$src"
wait_until 600 has Espejo/z.txt otro || fail "the folder moved back was not copied"
has Espejo/x.txt editado || fail "the edit was not copied once the folder was back"
wait_until 600 idle || fail "the copy of the folder moved back did not end"
echo "ok: a sync rule's folder moved away deletes nothing"

# 3. A removal 0.3 s before SIGTERM, still in the debounce: stored, and run
# at the next start.
rm "$src/y.txt"
sleep 0.3
stop_program TERM
[ "$(q "SELECT remote_spec FROM pending_deletions")" = "dest:Espejo/y.txt" ] ||
  fail "the removal was not stored: $(q "SELECT remote_spec FROM pending_deletions")"
[ "$(lines 'Eliminaciones pendientes para el próximo arranque: 1$')" = 1 ] ||
  fail "no INFO line with the one pending deletion"
[ -f "$remote/Espejo/y.txt" ] || fail "the copy was deleted before the next start"
start_program
removed() { [ ! -e "$remote/Espejo/y.txt" ] && [ "$(q "SELECT COUNT(*) FROM pending_deletions")" = 0 ]; }
wait_until 300 removed || fail "the stored removal did not run at the next start"
has Espejo/x.txt editado || fail "another copy was touched"
echo "ok: a removal just before SIGTERM runs at the next start"

stop_program TERM
echo "watched folder test passed"
