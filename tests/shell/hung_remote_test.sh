#!/bin/sh
# The real program and Debian's rclone, with the program's own time limits:
# two WebDAV remotes whose servers take connections and never answer, and
# one on a port where nothing listens, beside a rule on a local remote. The
# first copies of five rules on the first dead server, queued before the
# second's, take two of the four workers, the second dead server takes one,
# and the healthy rule's new file arrives within a minute, also once the
# dead uploads are tried again. Under `sync`, six removals of files sent to
# a remote whose server then stops answering take two of the four deletion
# slots, and a removal of the healthy rule reaches its remote within a
# minute. The refused remote (it took the files at first, then its server
# went) opens its breaker, which holds its tasks back, and its deletions stay
# stored unrun; the
# pool and account listings answer within 90 s, and the uploads to the dead
# server end with an error row.
set -eu
bin=$1
. "$(dirname "$0")/common.sh"
bridge=127.0.0.1:$(random_port)
export VELTRIMAK_TEST_BRIDGE=$bridge
unset APPDATA
data=$home/.config/Veltrimak
docs=$home/Documentos
refused=$home/Rechazo
remote=$home/remote
mirror=$home/Espejo
mute=$home/Mudo
mkdir -p "$data" "$home/Lento-1" "$home/Lento-2" "$home/Lento-3" "$home/Lento-4" "$home/Lento-5" \
  "$docs" "$refused" "$remote" "$mirror" "$mute" "$home/espejo/Copia" "$home/rechazo/Copia"

# The dead servers: take every connection and never say a word.
start_silent_server
dead_port=$silent_port
start_silent_server
printf '[dead]\ntype = webdav\nurl = http://127.0.0.1:%s/dav\nvendor = other\n\n' "$dead_port" \
  > "$data/rclone.conf"
printf '[dead2]\ntype = webdav\nurl = http://127.0.0.1:%s/dav\nvendor = other\n\n' "$silent_port" \
  >> "$data/rclone.conf"
printf '[dest]\ntype = alias\nremote = %s\n\n' "$remote" >> "$data/rclone.conf"
cp "$data/rclone.conf" "$home/common.conf"
# At first the mirror's and the refused rule's remotes answer (local
# folders), so that their files are sent there.
printf '[espejo]\ntype = alias\nremote = %s\n\n[refused]\ntype = alias\nremote = %s\n' \
  "$home/espejo" "$home/rechazo" >> "$data/rclone.conf"
# Then the mirror's server is the first dead one, and the refused remote's on
# port 9 (discard), where nothing listens on these machines: every
# connection is refused.
servers_go() {
  cp "$home/common.conf" "$home/next.conf"
  printf '[espejo]\ntype = webdav\nurl = http://127.0.0.1:%s/dav\nvendor = other\n\n' \
    "$dead_port" >> "$home/next.conf"
  printf '[refused]\ntype = webdav\nurl = http://127.0.0.1:9/dav\nvendor = other\n' \
    >> "$home/next.conf"
  mv "$home/next.conf" "$data/rclone.conf"
}

rule() {  # id name folder remote [strategy] [remote-folder]
  printf '{"rule":{"id":"%s","name":"%s","source_path":"%s","targets":[{"id":"t-%s",' \
    "$1" "$2" "$3" "$1"
  printf '"remote_name":"%s","remote_path":"%s","protocol":"webdav","display_name":"%s"}],' "$4" \
    "${6:-Copia}" "$4"
  printf '"sync_mode":"realtime","strategy":"%s","filter_preset":"none","custom_excludes":[],' \
    "${5:-copy}"
  printf '"encryption_enabled":false,"enabled":true,"conflict_strategy":"keep_local"}}'
}
# Five rules on the dead server: the first copy of each folder, at the start, hangs there.
for i in 1 2 3 4 5; do
  echo "lento $i" > "$home/Lento-$i/f.txt"
  "$bin/veltrimak-invoke" save_sync_rule "$(rule "r1-$i" "Lento $i" "$home/Lento-$i" dead copy "Lento-$i")" \
    > /dev/null || fail "rule r1-$i not saved"
done
# A fifth mirrors its removals to a remote whose server stops answering.
for i in 1 2 3 4 5 6; do echo "espejo $i" > "$mirror/e-$i.txt"; done
for i in 1 2 3; do echo "rechazo $i" > "$refused/r-$i.txt"; done
"$bin/veltrimak-invoke" save_sync_rule "$(rule r5 Espejo "$mirror" espejo sync)" > /dev/null ||
  fail "rule r5 not saved"
echo viejo > "$docs/viejo.txt"
"$bin/veltrimak-invoke" save_sync_rule "$(rule r2 Documentos "$docs" dest sync)" > /dev/null ||
  fail "rule r2 not saved"
"$bin/veltrimak-invoke" save_sync_rule "$(rule r3 Rechazo "$refused" refused sync)" > /dev/null ||
  fail "rule r3 not saved"
echo mudo > "$mute/m.txt"

install_rclone_wrapper "if [ \"\$1\" = deletefile ]; then echo \"\$2\" >> '$home/deletes.log'; fi"
: > "$home/deletes.log"

q() { sqlite3 -cmd ".timeout 5000" "$db" "$1"; }
start_program
for member in dead dest; do
  "$bin/veltrimak-invoke" add_to_jbod '{"jbodId":"jbod_1","remoteName":"'$member'"}' > /dev/null ||
    fail "$member not added to the pool"
done
token=$(cat "$data/test-bridge-token")
# invoke NAME OUTFILE [ARGS]: the running program's answer to one command,
# and the seconds it took on the line after it.
invoke() {
  started_at=$(date +%s)
  args='{}'
  [ $# -lt 3 ] || args=$3
  curl -sS --max-time 300 -H "Authorization: Bearer $token" -H 'Content-Type: application/json' \
    --data "{\"cmd\":\"$1\",\"args\":$args}" "http://$bridge/ipc/invoke" > "$2" 2>&1 || true
  echo >> "$2"
  echo $(($(date +%s) - started_at)) >> "$2"
}
# How many uploads to the remote have started, and how many run now.
started_on() { grep -c "Worker procesando: .* → $1:" "$log" || true; }
running_on() { q "SELECT COUNT(*) FROM task_queue WHERE target_remote = '$1' AND status = 'in_progress'"; }
on_dead() { started_on dead; }
sent_first() {
  [ "$(ls "$home/espejo/Copia" | wc -l)" = 6 ] && [ "$(ls "$home/rechazo/Copia" | wc -l)" = 3 ] &&
    [ "$(q "SELECT COUNT(*) FROM sent_files WHERE remote IN ('espejo', 'refused')")" = 9 ]
}
wait_until 300 sent_first || fail "the mirror's and the refused rule's files were not sent"
servers_go

# The five first copies on the dead server are queued at the start; from
# three remotes named on, it takes no more than two of the four workers.
queued_on_dead() { [ "$(q "SELECT COUNT(*) FROM task_queue WHERE target_remote = 'dead'")" -ge 5 ]; }
wait_until 300 queued_on_dead || fail "the dead server's first copies were not queued"
hung_workers() { [ "$(on_dead)" -ge 2 ]; }
wait_until 300 hung_workers || fail "the workers did not take the dead server's uploads"
# A rule on the second dead server, saved in the running program, queues its
# first copy after them: it takes one more worker, and the last stays free.
invoke save_sync_rule "$home/saved.out" "$(rule r4 Mudo "$mute" dead2)"
head -n 1 "$home/saved.out" | grep -q '"ok":true' || fail "rule r4 not saved: $(cat "$home/saved.out")"
hung_second() { [ "$(started_on dead2)" -ge 1 ]; }
wait_until 300 hung_second || fail "the workers did not take the second dead server's upload"
[ "$(on_dead)" = 2 ] || fail "the dead server took $(on_dead) workers"
echo "ok: two workers on the dead server, one on the second"

# Every connection to the refused remote fails at once: five in a row open
# its breaker, which then holds its tasks back.
for i in 4 5 6; do echo "rechazo $i" > "$refused/r-$i.txt"; done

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
# Its deletions wait in their rows while it is open.
rm "$refused/r-1.txt"
held_deletion() {
  grep -q "Circuit breaker ABIERTO para 'refused' — eliminación guardada: refused:Copia/r-1.txt" "$log"
}
wait_until 300 held_deletion || fail "the refused remote's deletion was not held back"
[ "$(q "SELECT COUNT(*) FROM pending_deletions WHERE remote_spec = 'refused:Copia/r-1.txt'")" = 1 ] ||
  fail "the held deletion is not stored"
grep -q "refused:" "$home/deletes.log" && fail "a deletion ran on the refused remote: $(cat "$home/deletes.log")"
echo "ok: the refused remote's deletion stays stored while its breaker is open"

# Six removals on the dead server take two of the four deletion slots
# (three remotes mirror removals); the healthy rule's removal takes another.
uploaded() { [ "$(cat "$remote/Copia/viejo.txt" 2>/dev/null)" = viejo ]; }
wait_until 300 uploaded || fail "the healthy rule's first copy did not arrive"
rm "$mirror"/e-*.txt
removal_beside_hung espejo 2 "$docs/viejo.txt" "$remote/Copia/viejo.txt" dest:Copia/viejo.txt
echo "ok: the healthy rule's removal reached its remote beside the dead server's deletions"

wait $jbods_pid $cluster_pid
[ "$(on_dead)" = 2 ] || fail "the dead server took $(on_dead) workers"
[ "$(started_on dead2)" = 1 ] || fail "the second dead server took $(started_on dead2) workers"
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
grep -Eq "⟳ Reintento 1/5 para $home/(Lento-|Espejo)" "$log" ||
  fail "no retry line for the dead server's uploads"
grep -q 'WARN.*Error rclone: .*Failed .*timeout' "$log" ||
  fail "no warning with rclone's timeout"
echo "ok: the uploads to the dead server ended with an error row"

# The freed workers go to the dead server's waiting copies and attempts
# again, within its share: a new file of the healthy rule still arrives.
retaken() { [ "$(on_dead)" -ge 4 ]; }
wait_until 600 retaken || fail "the dead server's waiting uploads did not start"
echo otra > "$docs/otra.txt"
arrived_again() { [ "$(cat "$remote/Copia/otra.txt" 2>/dev/null)" = otra ]; }
wait_until 600 arrived_again || fail "the healthy rule's second file did not arrive within a minute"
[ "$(running_on dead)" -le 2 ] || fail "the dead server runs $(running_on dead) uploads"
[ "$(running_on dead2)" -le 1 ] || fail "the second dead server runs $(running_on dead2) uploads"
echo "ok: the healthy rule's second file arrived once the dead uploads went again"

stop_program TERM
echo "hung remote test passed"
