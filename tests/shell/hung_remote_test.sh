#!/bin/sh
# The real program and Debian's rclone, with the program's own time limits: a
# WebDAV remote whose server takes connections and never answers, and one on
# a port where nothing listens, beside a rule on a local remote. The first
# copies of four rules on the dead server take all workers but one, the
# healthy rule's new file arrives within a minute, the refused remote's
# breaker opens and holds its tasks back, the pool and account listings
# answer within 90 s, and the uploads to the dead server end with an error
# row.
set -eu
bin=$1
. "$(dirname "$0")/common.sh"
bridge=127.0.0.1:$(shuf -i 20000-60999 -n 1)
export VELTRIMAK_TEST_BRIDGE=$bridge
unset APPDATA
data=$home/.config/Veltrimak
docs=$home/Documentos
refused=$home/Rechazo
remote=$home/remote
mkdir -p "$data" "$home/Lento-1" "$home/Lento-2" "$home/Lento-3" "$home/Lento-4" "$docs" \
  "$refused" "$remote"

# The dead server: takes every connection and never says a word.
start_silent_server
dead_port=$silent_port
printf '[dead]\ntype = webdav\nurl = http://127.0.0.1:%s/dav\nvendor = other\n\n' "$dead_port" \
  > "$data/rclone.conf"
printf '[dest]\ntype = alias\nremote = %s\n\n' "$remote" >> "$data/rclone.conf"
# Port 9 (discard) has no listener on these machines: every connection is refused.
printf '[refused]\ntype = webdav\nurl = http://127.0.0.1:9/dav\nvendor = other\n' \
  >> "$data/rclone.conf"

rule() {  # id name folder remote [remote-folder]
  printf '{"rule":{"id":"%s","name":"%s","source_path":"%s","targets":[{"id":"t-%s",' \
    "$1" "$2" "$3" "$1"
  printf '"remote_name":"%s","remote_path":"%s","protocol":"webdav","display_name":"%s"}],' "$4" \
    "${5:-Copia}" "$4"
  printf '"sync_mode":"realtime","strategy":"copy","filter_preset":"none","custom_excludes":[],'
  printf '"encryption_enabled":false,"enabled":true,"conflict_strategy":"keep_local"}}'
}
# Four rules on the dead server: the first copy of each folder, at the start, hangs there.
for i in 1 2 3 4; do
  echo "lento $i" > "$home/Lento-$i/f.txt"
  "$bin/veltrimak-invoke" save_sync_rule "$(rule "r1-$i" "Lento $i" "$home/Lento-$i" dead "Lento-$i")" \
    > /dev/null || fail "rule r1-$i not saved"
done
"$bin/veltrimak-invoke" save_sync_rule "$(rule r2 Documentos "$docs" dest)" > /dev/null ||
  fail "rule r2 not saved"
"$bin/veltrimak-invoke" save_sync_rule "$(rule r3 Rechazo "$refused" refused)" > /dev/null ||
  fail "rule r3 not saved"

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

# The dead server takes three of the four workers; its fourth upload waits.
on_dead() { grep -c 'Worker procesando: .* → dead:' "$log" || true; }
hung_workers() { [ "$(on_dead)" -ge 3 ]; }
wait_until 300 hung_workers || fail "the workers did not take the dead server's uploads"
echo "ok: three workers on the dead server"

# Every connection to the refused remote fails at once: five in a row open
# its breaker, which then holds its tasks back.
for i in 1 2 3; do echo "rechazo $i" > "$refused/r-$i.txt"; done

# The listings answer while the workers wait, each asking the dead server
# once; the healthy rule's file takes the free worker meanwhile.
invoke get_jbods "$home/jbods.out" &
jbods_pid=$!
invoke get_cluster_info "$home/cluster.out" &
cluster_pid=$!
echo nuevo > "$docs/nuevo.txt"
arrived() { [ "$(cat "$remote/Copia/nuevo.txt" 2>/dev/null)" = nuevo ]; }
wait_until 600 arrived || fail "the healthy rule's file did not arrive within a minute"
echo "ok: the healthy rule's file arrived beside the dead server's uploads"
opened() {
  grep -q "Circuit breaker para 'refused' → Open durante 60 s (5 fallos de conexión seguidos)" "$log" &&
    grep -q "Circuit breaker ABIERTO para 'refused' — tarea aplazada [0-9]* s: $refused/r-" "$log"
}
wait_until 900 opened || fail "the refused remote's breaker did not open"
echo "ok: the refused remote's breaker opened and holds its tasks back"
wait $jbods_pid $cluster_pid
[ "$(on_dead)" = 3 ] || fail "the dead server took $(on_dead) workers"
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
# of 60 s) as failures to be tried again.
ended() {
  [ "$(q "SELECT COUNT(*) FROM task_queue WHERE target_remote = 'dead'
          AND status IN ('retry_pending', 'failed') AND last_error <> ''")" -ge 1 ]
}
wait_until 4000 ended || fail "no upload to the dead server ended with an error row"
grep -q "⟳ Reintento 1/5 para $home/Lento-" "$log" || fail "no retry line for the dead server's uploads"
grep -q 'WARN.*Error rclone: .*Failed .*timeout' "$log" ||
  fail "no warning with rclone's timeout"
echo "ok: the uploads to the dead server ended with an error row"

stop_program TERM
echo "hung remote test passed"
