#!/bin/sh
# The real program and Debian's rclone: a pool whose first member is a
# `local` remote with its cloud folder on a 3 MiB tmpfs, the second rclone's
# WebDAV server (which tells no space). A folder of ten 512 KiB files found at
# the start, before the member's room was ever read, and another moved into
# the rule's folder later are each placed by the figure read on the tmpfs:
# the tmpfs is handed no more than it has room for, rclone refuses nothing
# for room, and every file ends whole on one member.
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
ten() { mkdir "$1" && for n in 0 1 2 3 4 5 6 7 8 9; do head -c 524288 /dev/urandom > "$1/v$n.bin"; done; }
ten "$fotos/Inicio"
start_program

# Each file of the folder FOLDER whole on exactly one member, nothing else
# of it on either.
whole_once() {  # folder
  [ "$(open_rows)" = 0 ] || return 1
  for file in "$fotos/$1"/*; do
    name=${file##*/}
    copies=0
    for root in "$disco/Fotos/$1" "$dav$disco/Fotos/$1"; do
      [ -e "$root/$name" ] || continue
      cmp -s "$file" "$root/$name" || return 1
      copies=$((copies + 1))
    done
    [ "$copies" = 1 ] || return 1
  done
}
where() { ls -l "$disco/Fotos/$1" "$dav$disco/Fotos/$1" 2>&1 | tr '\n' ' '; }
refusal="too big for remaining disk space\|WARN .*sin espacio"
settled() {  # folder
  wait_until 1200 whole_once "$1" || fail "the ten files of $1: $(where "$1"), $(open_rows) open rows"
  ! grep -q "$refusal" "$log" || fail "a member refused files for room: $(grep "$refusal" "$log" | head -5)"
  [ "$(q "SELECT COUNT(*) FROM task_queue WHERE status = 'failed'")" = 0 ] || fail "failed rows"
  on_tmpfs=$(ls "$disco/Fotos/$1" 2>/dev/null | wc -l)
}

# 1. Found at the start: the member's room is read before the folder is
# placed, and the tmpfs takes none of a folder that does not fit there whole.
settled Inicio
record() { q "SELECT value FROM app_settings WHERE key = 'space_cache_ptmp:$disco/Fotos'"; }
[ "$(record | cut -d: -f2)" = 3145728 ] || fail "ptmp's record is not the tmpfs's: $(record)"
grep -q "DEBUG zadurivud_ivo::orchestrator::jbod: JBOD '$pool': archivo (5242880B) → remote 'nube'" "$log" ||
  fail "the folder was not placed whole on the server"
echo "ok: a folder found at the start, before the tmpfs was read: $on_tmpfs on the tmpfs, none refused for room"

# 2. Moved in later, the figure known.
echo primero > "$fotos/primero.txt"
wait_until 600 cmp -s "$fotos/primero.txt" "$disco/Fotos/primero.txt" || fail "primero.txt not on the tmpfs"
ten "$home/Viaje"
mv "$home/Viaje" "$fotos/Viaje"
settled Viaje
echo "ok: ten files of 512 KiB moved in as a folder: $on_tmpfs on the tmpfs, $((10 - on_tmpfs)) on the server, none refused for room"
