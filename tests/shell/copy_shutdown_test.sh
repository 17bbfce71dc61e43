#!/bin/sh
# The real program and Debian's rclone on local remotes, ended by SIGTERM
# while folder copies are at work. The end refuses new rclone runs and ends
# the running ones, and what a copy had not done yet is none of its files'
# failure: no row and no history row fails, each copy's row stays
# `interrupted`, and the next start sends every file.
#
#   rule  the copy at the SIGTERM                     at the next start
#   kb    moving aside the remote copies that         every file sent, each
#         changed since they were sent (keep_both;    remote edit kept aside
#         a stand-in rclone takes 0.3 s over each)
#   kp    the same, to a pool of two members          the same
#   ks    sending its list (rclone held to 100 KiB/s) every file sent
set -eu
bin=$1
. "$(dirname "$0")/common.sh"
export VELTRIMAK_LOG=debug
unset APPDATA
remote=$home/remote
alias_remote dest "$remote"
alias_remote m1 "$home/m1"
alias_remote m2 "$home/m2"
install_rclone_wrapper "if [ -e '$home/slow' ]; then
  case \"\$1 \$3\" in
  moveto*)
    echo \"\$2\" >> '$home/moves.log'
    sleep 0.3 ;;
  copy\ *:KS) exec /usr/bin/rclone \"\$@\" --bwlimit 100k ;;
  esac
fi"
. "$(dirname "$0")/sent_record_helpers.sh"

files=40
for folder in KB KP KS; do mkdir -p "$home/$folder"; done
i=1
while [ "$i" -le "$files" ]; do
  echo "local $i" > "$home/KB/f$i.txt"
  echo "local $i" > "$home/KP/f$i.txt"
  i=$((i + 1))
done
echo "keep de KS" > "$home/KS/keep.txt"
save kb Kb "$home/KB" dest KB copy keep_both
pool=$(make_pool P m1 m2) || fail "pool P not made"
save kp Kp "$home/KP" P /KP copy keep_both "$pool"
save ks Ks "$home/KS" dest KS copy keep_local
# at RULE: where the remote copies of the rule's folder are.
at() {
  case $1 in
    kb) echo "$remote/KB" ;;
    kp) echo "$home/m1/KP $home/m2/KP" ;;
    ks) echo "$remote/KS" ;;
  esac
}
count() {  # RULE [FIND-TEST...]: the files at the rule's remote copies
  places=$(at "$1")
  shift
  find $places -type f "$@" 2>/dev/null | wc -l
}

start_program
sent() { [ "$(count kb)" = "$files" ] && [ "$(count kp)" = "$files" ] && idle kb kp ks; }
wait_until 600 sent || fail "the first copies did not end: $(count kb), $(count kp)"
stop_program TERM

# Another device edits every remote copy of kb and kp while the program is
# stopped; ks gets files of its own to send.
sleep 1.1
for copy in $(find $(at kb) $(at kp) -type f); do
  echo "remote edit $(basename "$copy" .txt)" > "$copy"
done
i=1
while [ "$i" -le 6 ]; do head -c 300000 /dev/urandom > "$home/KS/big$i.bin"; i=$((i + 1)); done
: > "$home/slow"
: > "$home/moves.log"

cut=$(lines)
start_program
# moved RULE: the moves of the rule's remote copies so far.
moved() { grep -c "$(echo "$1" | tr a-z A-Z)/" "$home/moves.log" || true; }
at_work() {
  [ "$(moved kb)" -ge 3 ] && [ "$(moved kp)" -ge 3 ] && [ "$(count ks -name 'big*')" -ge 1 ]
}
wait_until 600 at_work || fail "the copies at the start are not at work: $(moved kb), $(moved kp), $(count ks)"
stop_program TERM
for r in kb kp; do
  [ "$(moved "$r")" -lt "$files" ] || fail "$r: every copy was moved aside before the end"
done
[ "$(count ks -name 'big*')" -lt 6 ] || fail "ks: every file was sent before the end"
since_cut() { tail -n +"$cut" "$log"; }
since_cut | grep -q "Graceful shutdown completado" || fail "the shutdown did not complete"
! since_cut | grep -q "Fallo permanente" ||
  fail "the end left failures: $(since_cut | grep -c 'Fallo permanente')"
! since_cut | grep -q "no se copió" || fail "the end left files to tasks of their own"
[ "$(q "SELECT COUNT(*) FROM task_queue WHERE status = 'failed'")" = 0 ] ||
  fail "failed rows: $(q "SELECT COUNT(*) FROM task_queue WHERE status = 'failed'")"
[ "$(q "SELECT COUNT(*) FROM transfer_history WHERE status = 'failed'")" = 0 ] ||
  fail "failed history rows: $(q "SELECT COUNT(*) FROM transfer_history WHERE status = 'failed'")"
for folder in KB KP KS; do
  [ "$(q "SELECT COUNT(*) FROM task_queue WHERE status = 'interrupted' AND local_path = '$home/$folder'")" = 1 ] ||
    fail "the copy of $folder: $(q "SELECT local_path, status FROM task_queue WHERE local_path = '$home/$folder'")"
done
echo "ok: folder copies cut off by the end, moving copies aside or sending, stay interrupted with no failure"

rm "$home/slow"
again=$(lines)
start_program
all_sent() {
  idle kb kp ks || return 1
  i=1
  while [ "$i" -le "$files" ]; do
    is "$remote/KB/f$i.txt" "local $i" || return 1
    [ "$(cat "$home/m1/KP/f$i.txt" "$home/m2/KP/f$i.txt" 2>/dev/null)" = "local $i" ] || return 1
    i=$((i + 1))
  done
  i=1
  while [ "$i" -le 6 ]; do
    cmp -s "$home/KS/big$i.bin" "$remote/KS/big$i.bin" || return 1
    i=$((i + 1))
  done
}
wait_until 600 all_sent || fail "the next start did not send every file"
for r in kb kp; do
  i=1
  while [ "$i" -le "$files" ]; do
    printf 'remote edit f%s\n' "$i" > "$home/edit"
    found=
    for place in $(at "$r"); do kept "$home/edit" "$place" && found=1; done
    [ -n "$found" ] || fail "$r: the remote edit of f$i.txt is gone"
    i=$((i + 1))
  done
  [ "$(count "$r" -name '*_conflict_*')" = "$files" ] ||
    fail "$r: copies moved aside: $(count "$r" -name '*_conflict_*')"
done
[ "$(q "SELECT COUNT(*) FROM task_queue WHERE status IN ('failed', 'interrupted')")" = 0 ] ||
  fail "rows left: $(q "SELECT local_path, status FROM task_queue WHERE status IN ('failed', 'interrupted')")"
! tail -n +"$again" "$log" | grep -q "Fallo permanente" || fail "the next start failed files"
status=$(invoke get_app_status 2>/dev/null)
case $status in '{"all_synced":true,'*'"recent_errors":0,'*) ;; *) fail "status: $status" ;; esac
echo "ok: the next start sends every file of the cut-off copies, each remote edit kept aside"

stop_program TERM
echo "copy shutdown test passed"
