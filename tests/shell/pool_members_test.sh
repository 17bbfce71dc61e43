#!/bin/sh
# The real program and Debian's rclone: pool members in trouble, and rules
# whose cloud folders meet.
# 1. A pool whose first member's server refuses connections: once that
#    member's breaker is open, the files (one written then among them) go to
#    the second member, one copy each.
# 2. A member taken out of its pool through the running program while
#    uploads wait for it (an rclone that takes 3 s over each of its runs):
#    nothing more reaches it, the pool's other member takes the rest.
# 3. save_sync_rule refuses a second rule with another local folder on the
#    same, a nested and a holding cloud folder of one pool (or of one of its
#    members named as a remote); it takes a consistently nested pair and one
#    with the same local and cloud folders, whose uploads of one file go one
#    at a time; an overlapping rule stored before is named by one WARN at the
#    start and switches off and on. Remotes that reach one folder count as
#    one: another alias of s1's folder, an alias onto s1's Docs, a folder
#    written with "..", and a stored pair on two aliases of one folder.
set -eu
bin=$1
. "$(dirname "$0")/common.sh"
bridge=127.0.0.1:$(random_port)
export VELTRIMAK_TEST_BRIDGE=$bridge VELTRIMAK_LOG=debug
unset APPDATA
data=$home/.config/Veltrimak
muerto=$home/Muerto
salida=$home/Salida
docs=$home/Docs
otra=$home/Otra
vieja=$home/Vieja
mkdir -p "$data" "$muerto" "$salida" "$docs/Work" "$otra" "$vieja"

# deadm: nothing listens on the discard port, so every connection is refused.
printf '[deadm]\ntype = webdav\nurl = http://127.0.0.1:9/dav\nvendor = other\n\n' >> "$data/rclone.conf"
for remote in okm m1 m2 s1; do alias_remote "$remote" "$home/$remote"; done
alias_remote s1b "$home/s1/"
printf '[s1d]\ntype = alias\nremote = s1:Docs\n' >> "$data/rclone.conf"
alias_remote e1 "$home/espejo"
alias_remote e2 "$home/espejo"

# Every transfer noted as it starts and ends; those to m1 take 3 s more
# while $home/slow exists, those to s1 always 1 s, so that two at once of
# one object would be seen.
install_rclone_wrapper "case \"\$1\" in copyto|copy)
  echo \"start \$3\" >> '$home/runs.log'
  case \"\$3\" in m1:*) [ ! -e '$home/slow' ] || sleep 3 ;; s1:*) sleep 1 ;; esac
  /usr/bin/rclone \"\$@\"; rc=\$?
  echo \"end \$3\" >> '$home/runs.log'
  exit \$rc ;;
esac"
: > "$home/runs.log"

invoke() { "$bin/veltrimak-invoke" "$@"; }
q() { sqlite3 -cmd ".timeout 5000" "$db" "$1"; }
pool_id() { sed -n 's/^{"id":"\([^"]*\)".*/\1/p'; }
pool() {  # name member...
  name=$1
  shift
  id=$(invoke create_jbod '{"name":"'"$name"'"}' | pool_id)
  [ -n "$id" ] || fail "pool $name not made"
  for member in "$@"; do
    invoke add_to_jbod '{"jbodId":"'"$id"'","remoteName":"'"$member"'"}' > /dev/null ||
      fail "$member not added to $name"
  done
  echo "$id"
}
p1=$(pool Uno deadm okm)
p2=$(pool Dos m1 m2)
p3=$(pool Tres s1)

in_pool() {  # pool-id pool-name remote-folder
  printf '{"id":"t-%s","remote_name":"%s","remote_path":"%s","protocol":"jbod","display_name":"%s","jbod_id":"%s"}' \
    "$1" "$2" "$3" "$2" "$1"
}
rule() {  # id name folder target enabled
  printf '{"id":"%s","name":"%s","source_path":"%s","targets":[%s],"sync_mode":"realtime",' \
    "$1" "$2" "$3" "$4"
  printf '"strategy":"sync","filter_preset":"none","custom_excludes":[],"encryption_enabled":false,'
  printf '"enabled":%s,"conflict_strategy":"keep_local"}' "$5"
}
save() { invoke save_sync_rule '{"rule":'"$1"'}' > /dev/null || fail "rule not saved: $1"; }
save "$(rule muerto Muerto "$muerto" "$(in_pool "$p1" Uno /Muerto)" true)"
save "$(rule salida Salida "$salida" "$(in_pool "$p2" Dos /Salida)" true)"
save "$(rule docs Documentos "$docs" "$(in_pool "$p3" Tres /Docs)" true)"
# A rule stored before its cloud folder was judged: inside Salida's, with
# another local folder.
q "INSERT INTO sync_rules (id, name, source_path, targets, sync_mode, strategy, filter_preset,
     custom_excludes, encryption_enabled, enabled, conflict_strategy, created_at)
   VALUES ('vieja', 'Vieja', '$vieja', '[$(in_pool "$p2" Dos /Salida/Vieja)]', 'realtime', 'copy', 'none',
     '[]', 0, 1, 'keep_local', '2020-01-01 00:00:00')"
# Two stored rules, switched off, on two aliases of one folder.
for n in 1 2; do
  mkdir -p "$home/E$n"
  path=/Fotos
  [ "$n" = 1 ] || path=/Fotos/2024
  q "INSERT INTO sync_rules (id, name, source_path, targets, sync_mode, strategy, filter_preset,
       custom_excludes, encryption_enabled, enabled, conflict_strategy, created_at)
     VALUES ('espejo$n', 'Espejo$n', '$home/E$n',
       '[{\"id\":\"t\",\"remote_name\":\"e$n\",\"remote_path\":\"$path\",\"protocol\":\"alias\",\"display_name\":\"e$n\"}]',
       'realtime', 'copy', 'none', '[]', 0, 0, 'keep_local', '2020-01-0$((n + 1)) 00:00:00')"
done
for n in 1 2 3; do echo "antes $n" > "$muerto/f$n.txt"; done

token=
# call NAME ARGS: the running program's answer, as the page gets it.
call() {
  curl -sS --max-time 120 -H "Authorization: Bearer $token" -H 'Content-Type: application/json' \
    --data "{\"cmd\":\"$1\",\"args\":$2}" "http://$bridge/ipc/invoke" || echo "curl failed"
}
open_rows() {  # rule
  q "SELECT COUNT(*) FROM task_queue WHERE rule_id = '$1' AND status IN ('pending','retry_pending','in_progress')"
}

start_program
token=$(cat "$data/test-bridge-token")

# 3a. The start names the stored pair once.
[ "$(grep -c "WARN zadurivud_ivo: Regla 'Salida': la carpeta en la nube '/Salida' de 'Dos' contiene la carpeta '/Salida/Vieja' de la regla 'Vieja', que envía allí otros archivos; elige otra carpeta en la nube para una de las dos" "$log")" = 1 ] ||
  fail "no single WARN for the stored pair: $(grep 'elige otra carpeta' "$log")"
[ "$(grep -c "WARN zadurivud_ivo: Regla 'Espejo2': la carpeta en la nube '/Fotos/2024' de 'e2' está dentro de la carpeta '/Fotos' de 'e1', de la regla 'Espejo1', que envía allí otros archivos ('e2' y 'e1' guardan en el mismo sitio); elige otra carpeta en la nube para una de las dos" "$log")" = 1 ] ||
  fail "no single WARN for the pair on two aliases: $(grep 'elige otra carpeta' "$log")"
echo "ok: the start names the overlapping stored rules once"

# 1. deadm refuses every connection: the first attempts of the folder's copy
# and of four files written now open its breaker within seconds.
for n in 4 5 6 7; do echo "ahora $n" > "$muerto/f$n.txt"; done
opened() { grep -q "Circuit breaker para 'deadm' → Open durante" "$log"; }
wait_until 1200 opened || fail "deadm's breaker did not open"
echo nuevo > "$muerto/nuevo.txt"
on_okm() {
  for file in "$muerto"/*; do cmp -s "$file" "$home/okm/Muerto/${file##*/}" || return 1; done
  [ "$(open_rows muerto)" = 0 ]
}
wait_until 1500 on_okm || fail "Muerto's files on okm: $(ls -R "$home/okm" 2>&1), $(open_rows muerto) open rows"
! grep -q "Worker procesando: $muerto/nuevo.txt → deadm:" "$log" ||
  fail "the file written once deadm's breaker was open was sent to deadm"
[ "$(q "SELECT COUNT(*) FROM transfer_history WHERE local_path = '$muerto/nuevo.txt' AND status = 'completed'")" = 1 ] ||
  fail "nuevo.txt: $(q "SELECT target_name, status FROM transfer_history WHERE local_path = '$muerto/nuevo.txt'")"
[ "$(q "SELECT COUNT(*) FROM task_queue WHERE rule_id = 'muerto' AND status = 'failed'")" = 0 ] ||
  fail "failed rows of Muerto: $(q "SELECT local_path, target_remote, last_error FROM task_queue WHERE rule_id = 'muerto'")"
echo "ok: with deadm's breaker open, Muerto's eight files are on okm, one copy each"

# 2. Uploads queued for m1, three at a time, 3 s each; m1 leaves the pool.
: > "$home/slow"
for n in 1 2 3 4 5 6 7 8; do echo "salida $n" > "$salida/q$n.txt"; done
to_m1() { grep -c "Worker procesando: $salida/q[0-9].txt → m1:" "$log" || true; }
started_on_m1() { [ "$(to_m1)" -ge 1 ]; }
wait_until 600 started_on_m1 || fail "no upload of Salida started on m1"
reply=$(call remove_from_jbod '{"jbodId":"'"$p2"'","remoteName":"m1"}')
[ "$reply" = '{"ok":true,"value":null}' ] || fail "remove_from_jbod: $reply"
removed_at=$(grep -n "Cuenta 'm1' eliminada del JBOD '$p2'" "$log" | cut -d: -f1)
[ -n "$removed_at" ] || fail "no line for m1's removal"
one_copy_each() {
  for n in 1 2 3 4 5 6 7 8; do
    copies=0
    for member in m1 m2; do
      [ ! -e "$home/$member/Salida/q$n.txt" ] || copies=$((copies + 1))
    done
    [ "$copies" = 1 ] || return 1
  done
  [ "$(open_rows salida)" = 0 ]
}
wait_until 1200 one_copy_each || fail "Salida's files: $(ls "$home/m1/Salida" "$home/m2/Salida" 2>&1), $(open_rows salida) open rows"
rm "$home/slow"
after=$(tail -n +"$removed_at" "$log" | grep -c "Worker procesando: .* → m1:" || true)
[ "$after" = 0 ] || fail "$after uploads reached m1 after it left the pool"
[ -n "$(ls "$home/m2/Salida")" ] || fail "m2 took none of Salida's files"
grep -q "JBOD '$p2': 'm1' ya no es un miembro activo; $salida/q[0-9].txt se coloca de nuevo" "$log" ||
  fail "no line for a task placed again"
echo "ok: nothing reached m1 once it left the pool: $(ls "$home/m1/Salida" | wc -l) files there from before, $(ls "$home/m2/Salida" | wc -l) on m2"

# 3b. Another local folder on the same, a nested and a holding cloud folder
# of Tres, or of its member s1: refused, each with the text the page shows.
refused() {  # answer-start target
  reply=$(call save_sync_rule '{"rule":'"$(rule otra Otra "$otra" "$2" true)"'}')
  case "$reply" in
    '{"error":"Error guardando regla: '"$1"*'; elige otra carpeta en la nube para esta regla","ok":false}') ;;
    *) fail "a rule on $2: $reply" ;;
  esac
}
refused "la carpeta en la nube '/Docs' de 'Tres' es la misma que la carpeta '/Docs' de la regla '" \
  "$(in_pool "$p3" Tres /Docs)"
refused "la carpeta en la nube '/Docs/Otra' de 'Tres' está dentro de la carpeta '/Docs' de la regla '" \
  "$(in_pool "$p3" Tres /Docs/Otra)"
refused "la carpeta en la nube '/' de 'Tres' contiene la carpeta '/Docs' de la regla '" \
  "$(in_pool "$p3" Tres /)"
refused "la carpeta en la nube 'Docs' de 's1' es la misma que la carpeta '/Docs' de la regla '" \
  '{"id":"t-s1","remote_name":"s1","remote_path":"Docs","protocol":"alias","display_name":"s1"}'
refused "la carpeta en la nube '/Docs/x' de 's1b' está dentro de la carpeta '/Docs' de 's1', de la regla '" \
  '{"id":"t-s1b","remote_name":"s1b","remote_path":"/Docs/x","protocol":"alias","display_name":"s1b"}'
refused "la carpeta en la nube '/' de 's1d' es la misma que la carpeta '/Docs' de 's1', de la regla '" \
  '{"id":"t-s1d","remote_name":"s1d","remote_path":"/","protocol":"alias","display_name":"s1d"}'
refused "la carpeta en la nube '/Otra/../Docs' de 'Tres' es la misma que la carpeta '/Docs' de la regla '" \
  "$(in_pool "$p3" Tres /Otra/../Docs)"
[ "$(q "SELECT COUNT(*) FROM sync_rules WHERE id = 'otra'")" = 0 ] || fail "a refused rule was stored"
echo "ok: another local folder on the same, a nested or a holding cloud folder is refused"

# 3c. The stored pair switches off and on; a consistently nested rule and
# one with Documentos' own folders are taken.
for enabled in false true; do
  reply=$(call save_sync_rule '{"rule":'"$(rule vieja Vieja "$vieja" "$(in_pool "$p2" Dos /Salida/Vieja)" $enabled)"'}')
  [ "$reply" = '{"ok":true,"value":null}' ] || fail "switching Vieja to $enabled: $reply"
done
for args in "trabajo Trabajo $docs/Work /Docs/Work" "docs2 Documentos-bis $docs /Docs"; do
  # shellcheck disable=SC2086
  set -- $args
  reply=$(call save_sync_rule '{"rule":'"$(rule "$1" "$2" "$3" "$(in_pool "$p3" Tres "$4")" true)"'}')
  [ "$reply" = '{"ok":true,"value":null}' ] || fail "rule $2 refused: $reply"
done
echo "ok: an overlapping stored rule switches off and on; a consistent pair is taken"

# Three rules send Work/w.txt to s1:/Docs/Work/w.txt: one upload at a time.
# The new rules' first copies end first, so that the file goes on its own.
first_copies_ended() {
  [ "$(open_rows docs2)" = 0 ] && [ "$(open_rows trabajo)" = 0 ] &&
    [ "$(q "SELECT COUNT(*) FROM transfer_history WHERE status = 'completed' AND local_path IN ('$docs', '$docs/Work')")" -ge 3 ]
}
wait_until 600 first_copies_ended || fail "the first copies of Trabajo and Documentos-bis did not end"
echo trabajo > "$docs/Work/w.txt"
arrived() {
  cmp -s "$docs/Work/w.txt" "$home/s1/Docs/Work/w.txt" &&
    [ "$(open_rows docs)" = 0 ] && [ "$(open_rows docs2)" = 0 ] && [ "$(open_rows trabajo)" = 0 ]
}
wait_until 1200 arrived || fail "w.txt did not arrive: $(ls -R "$home/s1" 2>&1)"
grep -q "start s1:/Docs/Work/w.txt" "$home/runs.log" || fail "w.txt was never sent alone"
# No transfer to s1 starts while one of the same object, or of a folder that
# holds it or that it holds, runs.
awk '$2 ~ /^s1:/ {
       if ($1 == "start") {
         for (r in running) if (index($2 "/", r "/") == 1 || index(r "/", $2 "/") == 1) {
           print "FAIL: " $2 " started while " r " ran"; bad = 1
         }
         running[$2]++
       } else if (--running[$2] == 0) delete running[$2]
     }
     END { exit bad }' "$home/runs.log" || { cat "$home/runs.log"; fail "two uploads of one object at once"; }
[ "$(q "SELECT COUNT(*) FROM task_queue WHERE status = 'failed' AND rule_id IN ('docs','docs2','trabajo')")" = 0 ] ||
  fail "failed rows: $(q "SELECT rule_id, local_path, last_error FROM task_queue WHERE status = 'failed'")"
echo "ok: the rules that send one file to one place upload it one at a time"

stop_program TERM
echo "pool members test passed"
