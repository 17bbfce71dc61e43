#!/bin/sh
# The real program and Debian's rclone (alias remotes): uploads that wait
# behind the only worker (held by a stand-in rclone) while the card at their
# rule's folder is swapped. Run as root: the cards are tmpfs mounts, all with
# the source "tmpfs" and so one identity, with no volume identifier.
#
#   rule    what happens while two of card A's edits wait           sound outcome
#   c1, c2  card B put in, lacking one of A's names (c1) or holding  the waiting uploads leave
#           all of them (c2); the worker let go at once              unrun: no copyto of card
#   c3, c4  the same, the worker let go after the look               B's files from them, no
#                                                                    history row; card A's
#                                                                    copies moved aside (B2 is
#                                                                    told by its content), none
#                                                                    overwritten
#   c5      card A taken out and put back                            the edits go up with the
#                                                                    folder's copy, nothing
#                                                                    moved aside
#   c6      stopped; card B (lacking a name) put in                  the stored uploads leave
#                                                                    unrun at the start; card
#                                                                    A's copies moved aside
#   c7      stopped and started, no swap                             the stored uploads run
#   c8      stopped; its rows' keys taken away (an earlier version)  they leave unrun; the
#                                                                    edits go up with the first
#                                                                    copy, nothing moved aside
#   iv      an interval rule on a card, a stored row with no key     it runs, as before
set -eu
bin=$1
. "$(dirname "$0")/common.sh"
export VELTRIMAK_LOG=debug
unset APPDATA
remote=$home/remote
alias_remote dest "$remote"
. "$(dirname "$0")/sent_record_helpers.sh"

cards="c1 c2 c3 c4 c5 c6 c7 c8 iv"
mkdir -p "$home/slot" "$home/Hold"
for r in $cards; do mkdir -p "$home/$r"; done
if ! mount -t tmpfs -o size=4m tmpfs "$home/c1" 2> "$home/mount.err"; then
  echo "skipped: cannot mount a tmpfs on $home/c1: $(cat "$home/mount.err")"
  exit 77
fi
on_exit 'for r in '"$cards"' slot; do umount -l "$home/$r" 2>/dev/null || true; done'
for r in $cards; do
  [ "$r" = c1 ] || mount -t tmpfs -o size=4m tmpfs "$home/$r" || fail "no tmpfs on $home/$r"
done

# Every copyto's source noted; the upload of a file named hold* waits while
# $home/held is there, holding the only worker.
install_rclone_wrapper "case \"\$1\" in
copyto) echo \"\$2\" >> '$home/copyto.log'
  case \"\$2\" in *hold*) while [ -e '$home/held' ]; do sleep 0.1; done ;; esac ;;
esac"
: > "$home/copyto.log"

# Card A: six photos; card B1 lacks IMG_0006, card B2 holds all six names,
# each with other bytes, a minute older, and IMG_0101 besides.
mkdir -p "$home/cardA" "$home/cardB1" "$home/cardB2"
for n in 1 2 3 4 5 6; do head -c 20000 /dev/urandom > "$home/cardA/IMG_000$n.JPG"; done
for n in 1 2 3 4 5 6 101; do
  [ "$n" = 6 ] || head -c 20000 /dev/urandom > "$home/cardB1/IMG_$(printf %04d "$n").JPG"
  head -c 20000 /dev/urandom > "$home/cardB2/IMG_$(printf %04d "$n").JPG"
done
find "$home/cardB1" "$home/cardB2" -type f -exec touch -d "@$(($(date +%s) - 60))" {} +
for r in $cards; do cp -a "$home/cardA/." "$home/$r/"; done
for r in $cards; do
  [ "$r" = iv ] || save "$r" "$(echo "$r" | tr a-z A-Z)" "$home/$r" dest "$r" sync keep_local
done
invoke save_sync_rule "$(rule iv IV "$home/iv" dest iv sync keep_local |
  sed 's/"sync_mode":"realtime"/"sync_mode":"interval","interval_minutes":600/')" > /dev/null ||
  fail "rule iv not saved"
save hold HOLD "$home/Hold" dest Hold copy keep_local
q "INSERT OR REPLACE INTO app_settings (key, value) VALUES ('max_workers', '1')"

since() { tail -n +"$1" "$log"; }
# The cloud copies of a rule: each file with its inode and time.
objects() { find "$remote/$1" -type f -printf '%P %i %T@\n' | sort; }
# hold_worker: the only worker held by an upload of the hold rule.
hold_worker() {
  touch "$home/held"
  name=hold$(date +%s%N).txt
  echo held > "$home/Hold/$name"
  wait_until 300 grep -q "Worker procesando: $home/Hold/$name" "$log" || fail "the worker was not held"
}
# edit_waiting RULE...: IMG_0001 and IMG_0002 of each RULE's card edited;
# their uploads wait behind the held worker. Prints their task ids, quoted.
edit_waiting() {
  for r in "$@"; do
    for n in 1 2; do
      head -c 20000 /dev/urandom > "$home/$r/IMG_000$n.JPG"
      cp -p "$home/$r/IMG_000$n.JPG" "$home/edit_${r}_$n"
    done
  done
  two_waiting() {
    for r in "$@"; do
      [ "$(q "SELECT COUNT(*) FROM task_queue WHERE rule_id = '$r' AND status = 'pending'
             AND local_path IN ('$home/$r/IMG_0001.JPG', '$home/$r/IMG_0002.JPG')")" = 2 ] || return 1
    done
  }
  wait_until 300 two_waiting "$@" || fail "the edits do not wait: $(q "SELECT rule_id, local_path, status FROM task_queue WHERE status <> 'completed'")"
  for r in "$@"; do
    [ -n "$(q "SELECT mount_key FROM task_queue WHERE rule_id = '$r' AND status = 'pending' AND mount_key LIKE 'm1 %'")" ] ||
      fail "$r's waiting uploads recorded no mount: $(q "SELECT mount_key FROM task_queue WHERE rule_id = '$r'")"
  done
}
waiting_ids() {  # rule: the ids of its waiting uploads, quoted and joined
  q "SELECT group_concat('''' || id || '''', ',') FROM task_queue WHERE rule_id = '$1' AND status = 'pending'"
}
# left_unrun RULE IDS WHY: the waiting uploads IDS of RULE left the queue
# unrun (the INFO line says WHY), with no history row and no copyto.
left_unrun() {
  for n in 1 2; do
    grep -q "INFO .*Tarea descartada, $3: $home/$1/IMG_000$n.JPG → dest:$1/IMG_000$n.JPG" "$log" ||
      fail "$1's waiting IMG_000$n.JPG did not leave unrun: $(grep "$home/$1/IMG_000$n" "$log")"
  done
  [ "$(q "SELECT COUNT(*) FROM task_queue WHERE id IN ($2)")" = 0 ] || fail "$1's waiting rows stay"
  [ "$(q "SELECT COUNT(*) FROM transfer_history WHERE task_id IN ($2)")" = 0 ] ||
    fail "$1's waiting uploads left history rows"
}
no_copyto_since() {  # line rule: no single upload of the rule's photos from that line on
  ! tail -n +"$(($1 + 1))" "$home/copyto.log" | grep -q "^$home/$2/IMG_" ||
    fail "$2's photos were sent one by one: $(cat "$home/copyto.log")"
}
# a_kept RULE: every version of card A the cloud had is still there, each
# of card B's photos at its place.
a_kept() {
  for version in "$home"/cardA/*; do
    kept "$version" "$remote/$1" || fail "card A's $(basename "$version") is no longer in $1: $(ls "$remote/$1")"
  done
}
b_at_place() {  # rule card
  for version in "$home/$2"/*; do
    cmp -s "$version" "$remote/$1/$(basename "$version")" || fail "$2's $(basename "$version") is not at its place in $1"
  done
}
copied() { copied_since "$1" "$home/$2"; }

# ---------------------------------------------------------------------------
start_program
watched="c1 c2 c3 c4 c5 c6 c7 c8"
first() {
  for r in $watched; do copied_since 1 "$home/$r" || return 1; done
  idle $cards
}
wait_until 900 first || fail "the first copies did not end"
for r in $watched; do
  for version in "$home"/cardA/*; do cmp -s "$version" "$remote/$r/$(basename "$version")" || fail "$r: card A not sent"; done
done

# c1, c2, c5: swapped while the edits wait; the worker let go at once.
hold_worker
edit_waiting c1 c2 c5
ids_c1=$(waiting_ids c1) ids_c2=$(waiting_ids c2) ids_c5=$(waiting_ids c5)
at=$(lines)
copy_at=$(wc -l < "$home/copyto.log")
swap_card "$home/c1" "$home/cardB1"
swap_card "$home/c2" "$home/cardB2"
swap_card "$home/c5" "$home/c5"
wait_until 100 grep -q "Carpeta de la regla 'C5' no disponible" "$log" || fail "the swap was not seen"
rm "$home/held"
settled_at_once() { copied "$at" c1 && copied "$at" c2 && copied "$at" c5 && idle c1 c2 c5 hold; }
wait_until 900 settled_at_once || fail "the swapped cards were not copied: $(q "SELECT rule_id, local_path, status FROM task_queue WHERE status <> 'completed'")"
for r in c1 c2 c5; do
  eval ids=\$ids_$r
  left_unrun "$r" "$ids" "encolada con otro montaje en su lugar"
  no_copyto_since "$copy_at" "$r"
  # Let go at once: they left before the look after the card's return.
  first_drop=$(grep -n "Tarea descartada, encolada con otro montaje en su lugar: $home/$r/" "$log" | head -1 | cut -d: -f1)
  look=$(since "$at" | grep -n "Regla '$(echo "$r" | tr a-z A-Z)': sincronización inicial" | head -1 | cut -d: -f1)
  [ -n "$look" ] && [ "$first_drop" -lt $((at + look - 1)) ] || fail "$r's uploads were not let go before the look"
done
for r in c1 c2; do a_kept "$r"; done
b_at_place c1 cardB1
b_at_place c2 cardB2
since "$at" | grep -q "WARN .*Regla 'c1': ninguno de los 6 archivos que el registro conoce en '$home/c1' es el que se envió" ||
  fail "card B1 was not judged another folder: $(since "$at" | grep "Regla 'c1'")"
# c5: card A back with its edits: they go up with the copy, nothing aside.
for n in 1 2; do cmp -s "$home/edit_c5_$n" "$remote/c5/IMG_000$n.JPG" || fail "c5's edit of IMG_000$n did not go up"; done
[ -z "$(find "$remote/c5" -name '*_conflict_*')" ] || fail "card A back moved copies aside: $(ls "$remote/c5")"
echo "ok: uploads waiting while the card is swapped, let go at once, leave unrun; card A's copies stay"

# c3, c4: the same, the worker let go after the look.
hold_worker
edit_waiting c3 c4
ids_c3=$(waiting_ids c3) ids_c4=$(waiting_ids c4)
at=$(lines)
copy_at=$(wc -l < "$home/copyto.log")
swap_card "$home/c3" "$home/cardB1"
swap_card "$home/c4" "$home/cardB2"
looked() {
  since "$at" | grep -q "WARN .*Regla 'c3': ninguno de los 6 archivos" &&
    since "$at" | grep -q "Regla 'C4': sincronización inicial"
}
wait_until 300 looked || fail "no look after the swap: $(since "$at" | grep "Regla 'c3'\|'C4'")"
sleep 2
let_go=$(lines)
rm "$home/held"
settled_after() { copied "$at" c3 && copied "$at" c4 && idle c3 c4 hold; }
wait_until 900 settled_after || fail "the swapped cards were not copied: $(q "SELECT rule_id, local_path, status FROM task_queue WHERE status <> 'completed'")"
for r in c3 c4; do
  eval ids=\$ids_$r
  left_unrun "$r" "$ids" "encolada con otro montaje en su lugar"
  no_copyto_since "$copy_at" "$r"
  ! since "$at" | head -n $((let_go - at)) | grep -q "Tarea descartada, encolada con otro montaje en su lugar: $home/$r/" ||
    fail "$r's uploads left before the worker was let go"
done
for r in c3 c4; do a_kept "$r"; done
b_at_place c3 cardB1
b_at_place c4 cardB2
echo "ok: uploads waiting while the card is swapped, let go after the look, leave unrun; card A's copies stay"

# c6, c7, c8, iv: stopped with the edits stored.
hold_worker
edit_waiting c6 c7 c8
ids_c6=$(waiting_ids c6) ids_c7=$(waiting_ids c7) ids_c8=$(waiting_ids c8)
stop_program TERM
rm "$home/held"
swap_card "$home/c6" "$home/cardB1"
q "UPDATE task_queue SET mount_key = NULL WHERE rule_id = 'c8'"
head -c 20000 /dev/urandom > "$home/iv/IMG_0001.JPG"
q "INSERT INTO task_queue (id, rule_id, local_path, target_remote, target_path, operation, status, created_at)
   VALUES ('iv-row', 'iv', '$home/iv/IMG_0001.JPG', 'dest', 'iv/IMG_0001.JPG', 'sync', 'pending', '2020-01-01T00:00:00+00:00')"
at=$(lines)
copy_at=$(wc -l < "$home/copyto.log")
c7_sent=$(objects c7)
start_program
restarted() { copied "$at" c6 && copied "$at" c7 && copied "$at" c8 && idle c6 c7 c8 iv hold; }
wait_until 900 restarted || fail "the start did not settle: $(q "SELECT rule_id, local_path, status FROM task_queue WHERE status <> 'completed'")"
left_unrun c6 "$ids_c6" "encolada con otro montaje en su lugar"
no_copyto_since "$copy_at" c6
a_kept c6
b_at_place c6 cardB1
echo "ok: uploads stored before a swap while stopped leave unrun at the start; card A's copies stay"
# c7: the same card: the stored uploads run, nothing aside.
[ "$(q "SELECT COUNT(*) FROM transfer_history WHERE task_id IN ($ids_c7) AND status = 'completed'")" = 2 ] ||
  fail "c7's stored uploads did not run: $(q "SELECT id, status FROM task_queue WHERE rule_id = 'c7'")"
for n in 1 2; do cmp -s "$home/edit_c7_$n" "$remote/c7/IMG_000$n.JPG" || fail "c7's edit of IMG_000$n is not up"; done
[ -z "$(find "$remote/c7" -name '*_conflict_*')" ] || fail "c7 moved copies aside: $(ls "$remote/c7")"
echo "ok: uploads stored across a restart with the same card run"
# c8: rows with no key leave unrun; the first copy sends the edits.
left_unrun c8 "$ids_c8" "guardada sin su montaje por una versión anterior"
for n in 1 2; do cmp -s "$home/edit_c8_$n" "$remote/c8/IMG_000$n.JPG" || fail "c8's edit of IMG_000$n is not up"; done
[ -z "$(find "$remote/c8" -name '*_conflict_*')" ] || fail "c8 moved copies aside: $(ls "$remote/c8")"
echo "ok: uploads stored with no mount leave unrun and go with the first copy"
# iv: not watched: its stored row runs as before.
[ "$(q "SELECT status FROM task_queue WHERE id = 'iv-row'")" = completed ] &&
  [ "$(q "SELECT COUNT(*) FROM transfer_history WHERE task_id = 'iv-row'")" = 1 ] ||
  fail "the interval rule's stored row did not run: $(q "SELECT status FROM task_queue WHERE id = 'iv-row'")"
cmp -s "$home/iv/IMG_0001.JPG" "$remote/iv/IMG_0001.JPG" || fail "iv's file is not up"
echo "ok: a rule that is not watched runs its stored row with no mount"

stop_program TERM
echo "card swap test passed"
