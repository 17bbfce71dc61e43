#!/bin/sh
# The real program and Debian's rclone, with the program's own time limits: a
# WebDAV remote whose server takes connections and never answers, beside a
# rule on a local remote. While every worker sits on the dead server, the
# pool and account listings answer within 90 s; the uploads to the dead
# server end with an error row, and the healthy rule's new file arrives.
set -eu
bin=$1
. "$(dirname "$0")/common.sh"
bridge=127.0.0.1:$(shuf -i 20000-60999 -n 1)
export VELTRIMAK_TEST_BRIDGE=$bridge
unset APPDATA
data=$home/.config/Veltrimak
slow=$home/Lento
docs=$home/Documentos
remote=$home/remote
mkdir -p "$data" "$slow" "$docs" "$remote"

# The dead server: takes every connection and never says a word.
start_silent_server
dead_port=$silent_port
printf '[dead]\ntype = webdav\nurl = http://127.0.0.1:%s/dav\nvendor = other\n\n' "$dead_port" \
  > "$data/rclone.conf"
printf '[dest]\ntype = alias\nremote = %s\n' "$remote" >> "$data/rclone.conf"

rule() {  # id name folder remote
  printf '{"rule":{"id":"%s","name":"%s","source_path":"%s","targets":[{"id":"t-%s",' \
    "$1" "$2" "$3" "$1"
  printf '"remote_name":"%s","remote_path":"Copia","protocol":"webdav","display_name":"%s"}],' "$4" "$4"
  printf '"sync_mode":"realtime","strategy":"copy","filter_preset":"none","custom_excludes":[],'
  printf '"encryption_enabled":false,"enabled":true,"conflict_strategy":"keep_local"}}'
}
"$bin/veltrimak-invoke" save_sync_rule "$(rule r1 Lento "$slow" dead)" > /dev/null ||
  fail "rule r1 not saved"
"$bin/veltrimak-invoke" save_sync_rule "$(rule r2 Documentos "$docs" dest)" > /dev/null ||
  fail "rule r2 not saved"

q() { sqlite3 -cmd ".timeout 5000" "$db" "$1"; }
start_program
for member in dead dest; do
  "$bin/veltrimak-invoke" add_to_jbod '{"jbodId":"jbod_1","remoteName":"'$member'"}' > /dev/null ||
    fail "$member not added to the pool"
done
token=$(cat "$data/test-bridge-token")
# invoke NAME OUTFILE: the running program's answer to one command, and the
# seconds it took on the line after it.
invoke() {
  started_at=$(date +%s)
  curl -sS --max-time 300 -H "Authorization: Bearer $token" -H 'Content-Type: application/json' \
    --data "{\"cmd\":\"$1\",\"args\":{}}" "http://$bridge/ipc/invoke" > "$2" 2>&1 || true
  echo >> "$2"
  echo $(($(date +%s) - started_at)) >> "$2"
}

# Every worker takes an upload to the dead server.
for i in 1 2 3 4; do echo "lento $i" > "$slow/f-$i.txt"; done
hung_workers() { [ "$(grep -c 'Worker procesando: .* → dead:' "$log")" -ge 4 ]; }
wait_until 300 hung_workers || fail "the workers did not take the dead server's uploads"
echo "ok: four workers on the dead server"

# The listings answer while the workers wait, each asking the dead server once.
invoke get_jbods "$home/jbods.out" &
jbods_pid=$!
invoke get_cluster_info "$home/cluster.out" &
cluster_pid=$!
echo nuevo > "$docs/nuevo.txt"
wait $jbods_pid $cluster_pid
for answer in jbods cluster; do
  seconds=$(tail -n 1 "$home/$answer.out")
  [ "$seconds" -le 90 ] || fail "$answer took $seconds s: $(head -n 1 "$home/$answer.out")"
done
head -n 1 "$home/jbods.out" | grep -q '"ok":true' || fail "get_jbods: $(head -n 1 "$home/jbods.out")"
head -n 1 "$home/jbods.out" | grep -q '"remote_name":"dead"' ||
  fail "the dead member is missing: $(head -n 1 "$home/jbods.out")"
head -n 1 "$home/cluster.out" | grep -q '"remote_name":"dead","provider":"webdav","display_name":"dead","used_bytes":0,"total_bytes":0,"connected":false' ||
  fail "get_cluster_info: $(head -n 1 "$home/cluster.out")"
grep -q "Error consultando espacio de 'dead': Error ejecutando rclone about: rclone no terminó en 60 s (timeout)" "$log" ||
  fail "the account listing did not say the dead server timed out"
echo "ok: the listings answered in $(tail -n 1 "$home/jbods.out") s and $(tail -n 1 "$home/cluster.out") s"

# The uploads to the dead server end (rclone's own stall limits: three tries
# of 60 s) as failures to be tried again, and the healthy rule's file gets a
# worker.
ended() {
  [ "$(q "SELECT COUNT(*) FROM task_queue WHERE target_remote = 'dead'
          AND status IN ('retry_pending', 'failed') AND last_error <> ''")" -ge 1 ]
}
wait_until 4000 ended || fail "no upload to the dead server ended with an error row"
grep -q "⟳ Reintento 1/5 para $slow" "$log" || fail "no retry line for the dead server's uploads"
grep -q 'WARN.*Error rclone: .*Failed .*timeout' "$log" ||
  fail "no warning with rclone's timeout"
echo "ok: the uploads to the dead server ended with an error row"
arrived() { [ "$(cat "$remote/Copia/nuevo.txt" 2>/dev/null)" = nuevo ]; }
wait_until 1200 arrived || fail "the healthy rule's file did not arrive"
echo "ok: the healthy rule's file arrived"

stop_program TERM
echo "hung remote test passed"
