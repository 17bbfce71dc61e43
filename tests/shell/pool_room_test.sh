#!/bin/sh
# The real program and Debian's rclone: a pool whose first member is a
# `local` remote with its cloud folder on a 3 MiB tmpfs, the second rclone's
# WebDAV server (which tells no space). Once the member was measured on the
# tmpfs, a new folder of ten 512 KiB files moved into the rule's folder is
# placed by that figure: the tmpfs is handed no more than it has room for,
# rclone refuses nothing for room, and every file ends whole on one member.
set -eu
bin=$1
. "$(dirname "$0")/common.sh"
data=$home/.config/Veltrimak
fotos=$home/Fotos
disco=$home/disco
dav=$home/dav
port=$(random_port)
export VELTRIMAK_LOG=debug
mkdir -p "$data" "$fotos" "$disco" "$dav"

mount_tmpfs 3m "$disco"

start_server
printf '[ptmp]\ntype = local\n\n[nube]\ntype = webdav\nurl = http://127.0.0.1:%s\nvendor = other\n' \
  "$port" > "$data/rclone.conf"

invoke() { "$bin/veltrimak-invoke" "$@"; }
q() { sqlite3 -cmd ".timeout 5000" "$db" "$1"; }
open_rows() { q "SELECT COUNT(*) FROM task_queue WHERE status IN ('pending','retry_pending','in_progress')"; }
pool=$(invoke create_jbod '{"name":"Disco y nube"}' | sed -n 's/^{"id":"\([^"]*\)".*/\1/p')
[ -n "$pool" ] || fail "pool not made"
for member in ptmp nube; do
  invoke add_to_jbod '{"jbodId":"'"$pool"'","remoteName":"'"$member"'"}' > /dev/null ||
    fail "$member not added"
done
rule() {
  printf '{"rule":{"id":"fotos","name":"fotos","source_path":"%s","targets":[{"id":"t-fotos",' "$fotos"
  printf '"remote_name":"%s","remote_path":"%s","protocol":"jbod","display_name":"%s","jbod_id":"%s"}],' \
    "$pool" "$disco/Fotos" "$pool" "$pool"
  printf '"sync_mode":"realtime","strategy":"copy","filter_preset":"none","custom_excludes":[],'
  printf '"encryption_enabled":false,"enabled":true,"conflict_strategy":"keep_local"}}'
}
invoke save_sync_rule "$(rule)" > /dev/null || fail "rule not saved"
echo primero > "$fotos/primero.txt"
start_program

# The member's figure is the tmpfs's, per cloud folder.
record() { q "SELECT value FROM app_settings WHERE key = 'space_cache_ptmp:$disco/Fotos'"; }
measured() { [ -n "$(record)" ] && cmp -s "$fotos/primero.txt" "$disco/Fotos/primero.txt"; }
wait_until 600 measured || fail "ptmp was not measured: '$(record)'"
[ "$(record | cut -d: -f2)" = 3145728 ] || fail "ptmp's record is not the tmpfs's: $(record)"

mkdir "$home/Viaje"
for n in 0 1 2 3 4 5 6 7 8 9; do head -c 524288 /dev/urandom > "$home/Viaje/v$n.bin"; done
mv "$home/Viaje" "$fotos/Viaje"

# Each file whole on exactly one member, nothing else of it on either.
whole_once() {
  [ "$(open_rows)" = 0 ] || return 1
  for file in "$fotos"/Viaje/*; do
    name=${file##*/}
    copies=0
    for root in "$disco/Fotos/Viaje" "$dav$disco/Fotos/Viaje"; do
      [ -e "$root/$name" ] || continue
      cmp -s "$file" "$root/$name" || return 1
      copies=$((copies + 1))
    done
    [ "$copies" = 1 ] || return 1
  done
}
where() { ls -l "$disco/Fotos/Viaje" "$dav$disco/Fotos/Viaje" 2>&1 | tr '\n' ' '; }
wait_until 1200 whole_once || fail "the ten files: $(where), $(open_rows) open rows"
on_tmpfs=$(ls "$disco/Fotos/Viaje" 2>/dev/null | wc -l)
refusal="too big for remaining disk space\|WARN .*sin espacio"
! grep -q "$refusal" "$log" || fail "a member refused files for room: $(grep "$refusal" "$log" | head -5)"
[ "$(q "SELECT COUNT(*) FROM task_queue WHERE status = 'failed'")" = 0 ] || fail "failed rows"
echo "ok: ten files of 512 KiB moved in as a folder: $on_tmpfs on the tmpfs, $((10 - on_tmpfs)) on the server, none refused for room"
