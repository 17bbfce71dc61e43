#!/bin/sh
# The real program and Debian's rclone (alias remotes, a pool of two), with
# the rules saved live through the test bridge: a save that changes only
# where a rule's files go sends every one of them there, and keeps the
# copies at the old place.
#
#   rule  what happens                                   sound outcome
#   t     a watched rule's cloud folder changed live     every file at the new place
#         (/A → /B)                                      at once, the copies at /A kept
#   pl    a pool's cloud folder changed (/PL → /PL2)     the waiting uploads leave
#         while five uploads wait behind a held worker   unrun; every file at /PL2,
#                                                        the copies at /PL kept
#   tk    its pool ticked again (a new target id and     nothing copied, nothing
#         shown name, the same pool and cloud folder)    dropped
#   iv    an interval rule (1 min) saved with a new      nothing at the save; every
#         cloud folder                                   file there at its next run
#   t     saved through veltrimak-invoke while the       every file at the new place
#         program is stopped (/B → /C)                   at the next start
set -eu
bin=$1
. "$(dirname "$0")/common.sh"
use_bridge
export VELTRIMAK_LOG=debug
unset APPDATA
remote=$home/remote
alias_remote dest "$remote"
for name in m1 m2; do alias_remote "$name" "$home/$name"; done

# Every deletion noted in deletes.log; the upload of a file named slowpre*
# holds the only worker while $home/hold exists.
install_rclone_wrapper "case \"\$1\" in
deletefile) echo \"\$2\" >> '$home/deletes.log' ;;
copyto) case \"\$2\" in *slowpre*) while [ -e '$home/hold' ]; do sleep 0.2; done ;; esac ;;
esac"
: > "$home/deletes.log"

. "$(dirname "$0")/sent_record_helpers.sh"
save_live() {
  reply=$(bridge_call save_sync_rule "$1")
  [ "$reply" = '{"ok":true,"value":null}' ] || fail "saving $1: $reply"
}
since() { tail -n +"$1" "$log"; }
# on_pool FOLDER FILE TEXT: one member of the pool holds FILE with TEXT below
# the cloud folder FOLDER.
on_pool() { is "$home/m1/$1/$2" "$3" || is "$home/m2/$1/$2" "$3"; }
interval() { sed 's/"sync_mode":"realtime"/"sync_mode":"interval","interval_minutes":1/'; }

mkdir -p "$home/T" "$home/PL" "$home/TK" "$home/IV"
for n in 1 2 3; do echo "t$n" > "$home/T/t$n.txt"; done
echo "p0" > "$home/PL/p0.txt"
for n in 1 2; do echo "k$n" > "$home/TK/k$n.txt"; done
for n in 1 2; do echo "i$n" > "$home/IV/i$n.txt"; done
save t T "$home/T" dest /A sync keep_local
pool=$(make_pool P m1 m2) || fail "pool P not made"
save pl PL "$home/PL" P /PL sync keep_local "$pool"
save tk TK "$home/TK" P /TK sync keep_local "$pool"
invoke save_sync_rule "$(rule iv IV "$home/IV" dest /IV copy keep_local | interval)" > /dev/null ||
  fail "rule iv not saved"
q "INSERT OR REPLACE INTO app_settings (key, value) VALUES ('max_workers', '1')"

start_program
first_copies() {
  for folder in "$home/T" "$home/PL" "$home/TK"; do copied_since 1 "$folder" || return 1; done
  idle t pl tk
}
wait_until 600 first_copies || fail "the first copies did not end"
for n in 1 2 3; do is "$remote/A/t$n.txt" "t$n" || fail "t$n.txt was not sent to /A"; done
on_pool PL p0.txt p0 || fail "p0.txt was not sent to /PL"

# t: only the cloud folder changes.
at=$(lines)
save_live "$(rule t T "$home/T" dest /B sync keep_local)"
at_b() {
  for n in 1 2 3; do is "$remote/B/t$n.txt" "t$n" || return 1; done
  idle t
}
wait_until 600 at_b || fail "t's files did not reach /B: $(ls "$remote/B" 2>&1)"
for n in 1 2 3; do is "$remote/A/t$n.txt" "t$n" || fail "t$n.txt left /A"; done
since "$at" | grep -q "Regla 't': 3 archivos del registro de lo enviado ya no corresponden a la regla" ||
  fail "no line for t's entries kept: $(since "$at" | grep "Regla 't'")"
echo "ok: a watched rule whose cloud folder a save changes sends every file there and keeps the old copies"

# pl: the pool's cloud folder changes while its uploads wait behind the
# held worker.
touch "$home/hold"
echo "lento" > "$home/PL/slowpre.txt"
wait_until 300 grep -q "Worker procesando: $home/PL/slowpre.txt" "$log" || fail "slowpre.txt was not taken"
for n in 1 2 3 4 5; do echo "w$n" > "$home/PL/w$n.txt"; done
waiting() {
  [ "$(q "SELECT COUNT(*) FROM task_queue WHERE status = 'pending' AND local_path LIKE '$home/PL/w%'")" = 5 ]
}
wait_until 300 waiting || fail "the uploads do not wait: $(q "SELECT local_path, status FROM task_queue WHERE rule_id = 'pl'")"
at=$(lines)
save_live "$(rule pl PL "$home/PL" P /PL2 sync keep_local "$pool")"
sleep 3
rm "$home/hold"
at_pl2() {
  on_pool PL2 p0.txt p0 && on_pool PL2 slowpre.txt lento || return 1
  for n in 1 2 3 4 5; do on_pool PL2 "w$n.txt" "w$n" || return 1; done
  idle pl
}
wait_until 600 at_pl2 || fail "pl's files did not reach /PL2: $(find "$home/m1" "$home/m2" -type f)"
on_pool PL p0.txt p0 || fail "p0.txt left /PL"
for n in 1 2 3 4 5; do
  ! on_pool PL "w$n.txt" "w$n" || fail "w$n.txt, waiting at the save, went to /PL"
done
[ "$(since "$at" | grep -c "Tarea descartada, ya no corresponde a su regla")" -ge 5 ] ||
  fail "the waiting uploads were not dropped: $(since "$at" | grep "w[1-5].txt")"
[ "$(q "SELECT COUNT(*) FROM task_queue WHERE rule_id = 'pl' AND status = 'failed'")" = 0 ] ||
  fail "failed rows: $(q "SELECT local_path, last_error FROM task_queue WHERE rule_id = 'pl' AND status = 'failed'")"
echo "ok: a pool whose cloud folder a save changes while uploads wait gets every file there, the old copies kept"

# tk: its pool ticked again (another target id and shown name, the same place).
tk_sent=$(find "$home/m1/TK" "$home/m2/TK" -type f -printf '%p %i %T@\n' 2>/dev/null | sort)
at=$(lines)
save_live "$(rule tk TK "$home/TK" P /TK sync keep_local "$pool" |
  sed 's/"id":"t-tk"/"id":"t-tk-again"/; s/"display_name":"P"/"display_name":"Pool P"/')"
sleep 8
! since "$at" | grep -q "Regla 'TK': sincronización inicial" || fail "ticking the pool again restarted tk's watcher"
! since "$at" | grep -q "Transferencia completada: $home/TK" || fail "ticking the pool again copied tk's folder"
! since "$at" | grep -q "Regla 'tk': .* ya no corresponden a la regla" || fail "tk's entries stopped fitting"
[ "$(find "$home/m1/TK" "$home/m2/TK" -type f -printf '%p %i %T@\n' 2>/dev/null | sort)" = "$tk_sent" ] ||
  fail "tk's copies changed"
echo "k3" > "$home/TK/k3.txt"
wait_until 300 on_pool TK k3.txt k3 || fail "tk, ticked again, does not send a new file"
echo "ok: a pool ticked again (a new target id, the same place) copies nothing"

# iv: its first run, then a new cloud folder: nothing at the save, every
# file there at its next run.
wait_until 900 copied_since 1 "$home/IV" || fail "iv's first run did not come"
for n in 1 2; do is "$remote/IV/i$n.txt" "i$n" || fail "i$n.txt was not sent to /IV"; done
iv_idle() { idle iv; }
wait_until 300 iv_idle || fail "iv's first run did not end"
at=$(lines)
save_live "$(rule iv IV "$home/IV" dest /IV2 copy keep_local | interval)"
sleep 10
[ ! -e "$remote/IV2" ] || fail "iv copied at the save: $(ls "$remote/IV2")"
! since "$at" | grep -q "Transferencia completada: $home/IV" || fail "iv copied at the save"
at_iv2() { is "$remote/IV2/i1.txt" i1 && is "$remote/IV2/i2.txt" i2 && idle iv; }
wait_until 900 at_iv2 || fail "iv's next run did not send to /IV2"
for n in 1 2; do is "$remote/IV/i$n.txt" "i$n" || fail "i$n.txt left /IV"; done
echo "ok: an interval rule saved with a new cloud folder sends there at its next run, not at the save"

! grep -q . "$home/deletes.log" || fail "something was deleted: $(cat "$home/deletes.log")"
stop_program TERM

# t, saved through veltrimak-invoke while stopped: its files go at the start.
save t T "$home/T" dest /C sync keep_local
start_program
at_c() {
  for n in 1 2 3; do is "$remote/C/t$n.txt" "t$n" || return 1; done
  idle t
}
wait_until 600 at_c || fail "t's files did not reach /C at the start"
for n in 1 2 3; do
  is "$remote/A/t$n.txt" "t$n" && is "$remote/B/t$n.txt" "t$n" || fail "t$n.txt left an old place"
done
! grep -q . "$home/deletes.log" || fail "something was deleted: $(cat "$home/deletes.log")"
echo "ok: a rule saved through veltrimak-invoke sends every file to its new place at the next start"

stop_program TERM
echo "saved targets test passed"
