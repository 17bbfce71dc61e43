#!/bin/sh
# The real program, Debian's rclone and a local remote, with a rule on the
# home folder, which holds the program's data folder and the web view's
# folders: the home's files and the inbox's reach the remote, nothing else of
# those folders ever does, and no rclone run is ever about one of them.
set -eu
bin=$1
. "$(dirname "$0")/common.sh"
unset APPDATA XDG_CACHE_HOME XDG_DATA_HOME
# The log, the remote and the rclone stand-in lie outside the synced home.
outside=$(mktemp -d)
log=$outside/run.log
trap '[ -z "$pid" ] || kill $pid 2>/dev/null || true; remove_home; rm -rf "$outside"' EXIT
data=$home/.config/Veltrimak
remote=$outside/remote
mkdir -p "$data/inbox" "$remote" "$outside/bin" "$home/Documentos" \
  "$home/.cache/com.veltrimak.app" "$home/.local/share/com.veltrimak.app"
printf '[dest]\ntype = alias\nremote = %s\n' "$remote" > "$data/rclone.conf"
echo guardado > "$home/.cache/com.veltrimak.app/cache.bin"
echo guardado > "$home/.local/share/com.veltrimak.app/storage.db"
echo hola > "$home/Documentos/a.txt"
echo notas > "$home/notas.txt"

# rclone stand-in: notes the local path of every run (its second argument).
cat > "$outside/bin/rclone" <<SCRIPT
#!/bin/sh
echo "\$2" >> "$outside/runs.log"
exec /usr/bin/rclone "\$@"
SCRIPT
chmod +x "$outside/bin/rclone"
export PATH="$outside/bin:$PATH"

"$bin/veltrimak-invoke" save_sync_rule "$(rule_json casa Casa "$home" Casa copy)" > /dev/null ||
  fail "rule not saved"

at_remote() { [ -f "$remote/Casa/$1" ]; }
start_program
wait_until 600 at_remote Documentos/a.txt || fail "the home's files were not copied"
at_remote notas.txt || fail "notas.txt was not copied"
echo recibido > "$data/inbox/recibido.txt"
echo nuevo > "$home/nuevo.txt"
wait_until 600 at_remote .config/Veltrimak/inbox/recibido.txt || fail "the inbox was not synced"
wait_until 600 at_remote nuevo.txt || fail "a new file in the home was not copied"
echo "ok: the home and its inbox reach the remote"

# The program keeps writing its database meanwhile (every upload adds rows).
# Half a minute on, nothing of its folders has gone anywhere.
sleep 30
leaked=$(cd "$remote/Casa" && find .config/Veltrimak .cache/com.veltrimak.app \
  .local/share/com.veltrimak.app -type f 2>/dev/null | grep -v '^\.config/Veltrimak/inbox/' || true)
[ -z "$leaked" ] || fail "the program's own files reached the remote: $leaked"
own_runs=$(grep -e "^$data" -e "^$home/.cache/com.veltrimak.app" \
  -e "^$home/.local/share/com.veltrimak.app" "$outside/runs.log" | grep -v "^$data/inbox" || true)
[ -z "$own_runs" ] || fail "rclone ran on the program's own folders: $own_runs"
[ -f "$home/.cache/com.veltrimak.app/cache.bin" ] || fail "the web view's cache was not there"
echo "ok: nothing of the data folder or the web view's folders was synced"

stop_program TERM
echo "own folders test passed"
