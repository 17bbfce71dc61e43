#!/bin/sh
# The real program with its queue paused: 3 600 new files in one watched
# folder fill the workers' waiting room and the task channel, so the
# orchestrator waits, and more than 500 one-path events from two other
# watched folders fill its event channel, so their watchers wait for room.
# Then a rule switched off, a rule deleted and a factory reset each answer,
# Resume answers and nothing of the wiped rules runs after it, and SIGTERM
# ends the program.
set -eu
bin=$1
. "$(dirname "$0")/common.sh"
use_bridge
unset APPDATA
big=$home/Grande off=$home/Apagar gone=$home/Borrar
mkdir -p "$big" "$off" "$gone"
alias_remote dest "$home/remote"

rule() {  # id folder [enabled]
  printf '{"rule":{"id":"%s","name":"%s","source_path":"%s","targets":[{"id":"t-%s",' "$1" "$1" "$2" "$1"
  printf '"remote_name":"dest","remote_path":"%s","protocol":"alias","display_name":"dest"}],' "$1"
  printf '"sync_mode":"realtime","strategy":"sync","filter_preset":"none","custom_excludes":[],'
  printf '"encryption_enabled":false,"enabled":%s,"conflict_strategy":"keep_local"}}' "${3:-true}"
}
for r in "grande $big" "apagar $off" "borrar $gone"; do
  # shellcheck disable=SC2086
  "$bin/veltrimak-invoke" save_sync_rule "$(rule $r)" > /dev/null || fail "rule not saved: $r"
done
q() { sqlite3 -cmd ".timeout 5000" "$db" "$1"; }

start_program
answered() {
  reply=$(bridge_call "$@")
  echo "$reply" | grep -q '"ok":true' || fail "$1 did not answer: $reply"
}
catch_ups() { [ "$(grep -c "sincronización inicial de la carpeta" "$log")" -ge 3 ]; }
wait_until 300 catch_ups || fail "the watchers did not start"
answered pause_sync

# The workers hold 2 000 waiting tasks, the channel 1 000: the orchestrator
# waits at the next one.
(cd "$big" && seq 1 3600 | xargs -n 500 sh -c 'for i; do echo "$i" > "g-$i.txt"; done' sh)
queued() { [ "$(q "SELECT COUNT(*) FROM task_queue WHERE rule_id = 'grande'")" -ge 3001 ]; }
wait_until 1200 queued || fail "the big folder's tasks were not queued"
# Fifty changes per delivery stay one-path events: twelve deliveries, 600
# events, for a channel of 500.
for round in 1 2 3 4 5 6; do
  for d in "$off" "$gone"; do
    (cd "$d" && for i in $(seq 1 50); do echo x > "e-$round-$i.txt"; done)
  done
  sleep 2.5
done
sleep 3
echo "ok: the event channel is full"

answered save_sync_rule "$(rule apagar "$off" false)"
echo "ok: a rule switched off answered"
answered delete_sync_rule '{"ruleId":"borrar"}'
echo "ok: a rule deleted answered"
answered hard_reset
grep -q "Hard Reset completado con éxito" "$log" || fail "the reset did not complete"
[ "$(q "SELECT COUNT(*) FROM sync_rules")" = 0 ] || fail "rules survived the reset"
echo "ok: the factory reset answered"
answered resume_sync
answered get_app_status
# What waited for the wiped rules leaves the queue unrun.
emptied() { [ "$(q "SELECT COUNT(*) FROM task_queue")" = 0 ]; }
wait_until 600 emptied ||
  fail "tasks of the wiped rules stayed: $(q "SELECT rule_id, status, last_error, COUNT(*) FROM task_queue GROUP BY 1, 2, 3")"
sleep 2
[ "$(q "SELECT COUNT(*) FROM transfer_history")" = 0 ] ||
  fail "tasks of the wiped rules ran: $(q "SELECT COUNT(*) FROM transfer_history")"
echo "ok: Resume answered and nothing of the wiped rules ran"
stop_program TERM
grep -q "Graceful shutdown completado" "$log" || fail "the shutdown did not complete"
echo "full channel test passed"
