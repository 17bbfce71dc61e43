#!/bin/sh
# The real program and Debian's rclone (alias remotes) across three starts:
# which folder the entries of a rule's record belong to. Run as root: the
# "cards" are tmpfs mounts, all with the source "tmpfs" and so one identity,
# and the source-form case mounts an ext4 image on a loop device.
#
#   rule        what happens                                   sound outcome
#   cam1, cam2  card A sent; card B (same identity) put in      nothing of either card
#   (keep_local while stopped; started twice with it; a live    deleted or overwritten; card
#   keep_both)  removal; card A back while running              A back is known: nothing
#                                                               moved aside or sent again
#   g3, gc, gz  on a tmpfs (no volume identifier), while        g3's removals mirrored; gc's
#               stopped: a third removed (g3), a third removed  and gz's not: a WARN with the
#               and one more file changed (gc), all removed     counts, the card says so; gc
#               (gz)                                            is another folder for uploads
#   gh, gu      on an ext4 image (its UUID), while stopped:     gh's not mirrored: a WARN, the
#               two thirds removed (gh), a third removed and    card says so; gu's mirrored,
#               one more changed (gu)                           its changed file sent over
#   ext         its identity stored in the mount's source form  known again (no other disk),
#               before the volume's identifier was read; a      rewritten; the removal goes
#               file removed while stopped
#   pc          the rule's folder changed and changed back      nothing moved aside or sent
#               while running                                   again; removals mirrored again
#   mv          its folder moved to another disk while          nothing sent again; a later
#               stopped, the rule re-pointed                    removal goes
#   pl, ra      uploads waiting while the rule is saved: a      pl's placed again on the
#               pool member disabled (pl), the folder and       other member; ra's none sent
#               cloud folder changed (ra)                       where the rule no longer sends
set -eu
bin=$1
. "$(dirname "$0")/common.sh"
use_bridge
export VELTRIMAK_LOG=debug
unset APPDATA
data=$home/.config/Veltrimak
remote=$home/remote
alias_remote dest "$remote"
for name in m1 m2; do alias_remote "$name" "$home/$name"; done

cam1=$home/Cam1
cam2=$home/Cam2
slot=$home/slot
disk2=$home/disk2
ext=$home/Ext
mkdir -p "$cam1" "$cam2" "$slot" "$disk2" "$ext"
if ! mount -t tmpfs -o size=8m tmpfs "$cam1" 2> "$home/mount.err"; then
  echo "skipped: cannot mount a tmpfs on $cam1: $(cat "$home/mount.err")"
  exit 77
fi
loop=
trap > "$home/exit.trap"
common_exit=$(sed -n "s/^trap -- '\(.*\)' EXIT\$/\1/p" "$home/exit.trap")
[ -n "$common_exit" ] || fail "no EXIT trap from common.sh"
trap 'for m in "$cam1" "$cam2" "$slot" "$disk2" "$ext"; do umount -l "$m" 2>/dev/null || true; done; [ -z "$loop" ] || losetup -d "$loop" 2>/dev/null || true; '"$common_exit" EXIT
mount -t tmpfs -o size=8m tmpfs "$cam2" || fail "no tmpfs on $cam2"
mount -t tmpfs -o size=8m disk2 "$disk2" || fail "no tmpfs on $disk2"
# An ext4 image on a loop device of its own, where it can be made.
if command -v mkfs.ext4 > /dev/null && truncate -s 16M "$home/ext.img" &&
  mkfs.ext4 -q -F "$home/ext.img" 2> "$home/mkfs.err" && loop=$(losetup -f --show "$home/ext.img") &&
  mount "$loop" "$ext"; then
  :
else
  echo "note: the source-form case is left out: no ext4 image on a loop device ($(cat "$home/mkfs.err" 2>/dev/null))"
  loop=
fi

# Every deletion noted in deletes.log; the upload of a file named slowpre*
# starts 8 s late, holding the only worker.
install_rclone_wrapper "case \"\$1\" in
deletefile) echo \"\$2\" >> '$home/deletes.log' ;;
copyto) case \"\$2\" in *slowpre*) sleep 8 ;; esac ;;
esac"
: > "$home/deletes.log"

. "$(dirname "$0")/sent_record_helpers.sh"
save_live() {
  reply=$(bridge_call save_sync_rule "$(rule "$@")")
  [ "$reply" = '{"ok":true,"value":null}' ] || fail "saving rule $1: $reply"
}
since() { tail -n +"$1" "$log"; }
# What is at a cloud folder: each file with its inode and time, which an
# upload over it changes.
objects() { find "$1" -type f -printf '%P %i %T@\n' | sort; }

# ---------------------------------------------------------------------------
# Before the first start.
mkdir -p "$home/cardA" "$home/cardB"
for n in 1 2 3 4 5 6; do head -c 20000 /dev/urandom > "$home/cardA/IMG_000$n.JPG"; done
echo "Tarjeta A" > "$home/cardA/LABEL.txt"
for n in 1 2 3; do head -c 20000 /dev/urandom > "$home/cardB/IMG_000$n.JPG"; done
head -c 20000 /dev/urandom > "$home/cardB/IMG_0101.JPG"
echo "Tarjeta B" > "$home/cardB/LABEL.txt"
# Card B's files are a minute older than card A's: one of the same size and
# time at the same path would be taken for card A's very file.
find "$home/cardB" -type f -exec touch -d "@$(($(date +%s) - 60))" {} +
cp -a "$home/cardA/." "$cam1/"
cp -a "$home/cardA/." "$cam2/"
save cam1 CAM1 "$cam1" dest Cam1 sync keep_local
save cam2 CAM2 "$cam2" dest Cam2 sync keep_both

# guard_folder RULE FOLDER: nine files, sent by RULE to dest:RULE's name.
guard_folder() {
  mkdir -p "$2"
  for n in 1 2 3 4 5 6 7 8 9; do echo "$1 $n" > "$2/f$n.txt"; done
  save "$1" "$(echo "$1" | tr a-z A-Z)" "$2" dest "$(basename "$2")" sync keep_local
}
guard_folder g3 "$disk2/G3"
guard_folder gc "$disk2/GC"
guard_folder gz "$disk2/GZ"
if [ -n "$loop" ]; then
  guard_folder gh "$ext/GH"
  guard_folder gu "$ext/GU"
  mkdir -p "$ext/E"
  for n in 1 2 3 4; do echo "ext $n" > "$ext/E/e$n.txt"; done
  save ext EXT "$ext/E" dest Ext sync keep_local
fi

mkdir -p "$home/PC1" "$home/PC2" "$home/MV" "$home/PL" "$home/RA" "$home/RA2"
for name in a b c; do echo "$name de PC1" > "$home/PC1/$name.txt"; done
for name in d e; do echo "$name de PC2" > "$home/PC2/$name.txt"; done
save pc PC "$home/PC1" dest PC sync keep_local
for n in 1 2 3; do echo "x$n" > "$home/MV/x$n.txt"; done
save mv MV "$home/MV" dest MV sync keep_local
pool=$(make_pool P m1 m2) || fail "pool P not made"
save pl PL "$home/PL" P /PL sync keep_local "$pool"
echo "ra2" > "$home/RA2/ra2.txt"
save ra RA "$home/RA" dest RA sync keep_local
q "INSERT OR REPLACE INTO app_settings (key, value) VALUES ('max_workers', '1')"

# ---------------------------------------------------------------------------
# The first start.
start_program
first_copies() {
  for folder in "$cam1" "$cam2" "$disk2/G3" "$disk2/GC" "$disk2/GZ" "$home/PC1" "$home/MV" "$home/PL" "$home/RA"; do
    copied_since 1 "$folder" || return 1
  done
  [ -z "$loop" ] || for folder in "$ext/GH" "$ext/GU" "$ext/E"; do copied_since 1 "$folder" || return 1; done
  idle cam1 cam2 g3 gc gz gh gu ext pc mv pl ra
}
wait_until 1200 first_copies || fail "the first copies did not end: $(q "SELECT rule_id, local_path, status FROM task_queue WHERE status <> 'completed'")"
for n in 1 2 3 4 5 6; do
  cmp -s "$home/cardA/IMG_000$n.JPG" "$remote/Cam1/IMG_000$n.JPG" || fail "card A's IMG_000$n.JPG was not sent"
done

# pc: the rule's folder changed and changed back while it runs.
pc_sent=$(objects "$remote/PC")
at=$(lines)
save_live pc PC "$home/PC2" dest PC sync keep_local
at_pc2() { copied_since "$at" "$home/PC2" && idle pc; }
wait_until 600 at_pc2 || fail "PC2 was not copied"
since "$at" | grep -q "Regla 'pc': 3 archivos del registro de lo enviado ya no corresponden a la regla; se conservan en el registro, y sus copias en la nube también" ||
  fail "no line for pc's entries kept: $(since "$at" | grep "Regla 'pc'")"
! since "$at" | grep -q "otro disco o carpeta" || fail "a folder changed by a save was taken for another disk"
case $(folder_state pc) in *'"replaced":true'*) fail "pc's card says another disk: $(folder_state pc)" ;; esac
at=$(lines)
save_live pc PC "$home/PC1" dest PC sync keep_local
at_pc1() { copied_since "$at" "$home/PC1" && idle pc; }
wait_until 600 at_pc1 || fail "PC1, back, was not copied"
for name in d e; do is "$remote/PC/$name.txt" "$name de PC2" || fail "PC2's $name.txt went"; done
[ "$(objects "$remote/PC" | grep -v '^[de]\.txt ')" = "$pc_sent" ] ||
  fail "PC1, changed back, moved copies aside or sent its files again: $(objects "$remote/PC")"
rm "$home/PC1/a.txt"
pc_gone() { deleted dest:PC/a.txt && [ ! -e "$remote/PC/a.txt" ] && idle pc; }
wait_until 300 pc_gone || fail "a removal in PC1, changed back, was not mirrored: $(cat "$home/deletes.log")"
echo "ok: a rule's folder changed and changed back moves nothing aside, sends nothing again, and mirrors removals again"

# pl, ra: uploads waiting behind the only worker while their rules are saved.
echo "lento" > "$home/PL/slowpre.txt"
wait_until 300 grep -q "Worker procesando: $home/PL/slowpre.txt" "$log" || fail "slowpre.txt was not taken"
for n in 1 2 3 4 5; do
  echo "w$n" > "$home/PL/w$n.txt"
  echo "t$n" > "$home/RA/t$n.txt"
done
waiting() {
  [ "$(q "SELECT COUNT(*) FROM task_queue WHERE status = 'pending' AND (local_path LIKE '$home/PL/w%' OR local_path LIKE '$home/RA/t%')")" = 10 ]
}
wait_until 300 waiting || fail "the uploads do not wait: $(q "SELECT local_path, target_remote, status FROM task_queue WHERE rule_id IN ('pl','ra')")"
[ "$(q "SELECT DISTINCT target_remote FROM task_queue WHERE local_path LIKE '$home/PL/w%'")" = m1 ] ||
  fail "pl's files were not placed on m1: $(q "SELECT local_path, target_remote FROM task_queue WHERE rule_id = 'pl'")"
rm "$home/RA/t4.txt" "$home/RA/t5.txt"
at=$(lines)
[ "$(bridge_call toggle_cloud_account '{"remoteName":"m1","enabled":false}')" = '{"ok":true,"value":null}' ] ||
  fail "m1 not disabled"
save_live pl PL2 "$home/PL" P /PL sync keep_local "$pool"
save_live ra RA "$home/RA2" dest RA2 sync keep_local
saved_settled() {
  for n in 1 2 3 4 5; do is "$home/m2/PL/w$n.txt" "w$n" || return 1; done
  is "$remote/RA2/ra2.txt" ra2 && idle pl ra
}
wait_until 900 saved_settled || fail "the saves did not settle: $(q "SELECT local_path, target_remote, status, last_error FROM task_queue WHERE rule_id IN ('pl','ra') AND status <> 'completed'")"
for n in 1 2 3 4 5; do
  since "$at" | grep -q "JBOD '$pool': 'm1' ya no es un miembro activo; $home/PL/w$n.txt se coloca de nuevo" ||
    fail "w$n.txt, waiting for the disabled m1, was not placed again: $(since "$at" | grep "w$n.txt")"
  [ ! -e "$remote/RA/t$n.txt" ] || fail "t$n.txt went where rule ra no longer sends"
done
[ "$(q "SELECT COUNT(*) FROM task_queue WHERE rule_id IN ('pl','ra') AND status = 'failed'")" = 0 ] ||
  fail "failed rows: $(q "SELECT local_path, last_error FROM task_queue WHERE rule_id IN ('pl','ra') AND status = 'failed'")"
! grep -q "La carpeta o archivo de destino ya no existe" "$log" || fail "a missing source was advised as a missing destination"
echo "ok: uploads waiting while their rule is saved run only where the rule sends now; a disabled member's are placed again"

stop_program TERM

# ---------------------------------------------------------------------------
# While the program is stopped.
swap_card "$cam1" "$home/cardB"
swap_card "$cam2" "$home/cardB"
rm "$disk2/G3/f1.txt" "$disk2/G3/f2.txt" "$disk2/G3/f3.txt"
rm "$disk2/GC/f1.txt" "$disk2/GC/f2.txt" "$disk2/GC/f3.txt"
echo "gc 4, cambiado" > "$disk2/GC/f4.txt"
rm "$disk2/GZ"/*
gc_sent=$(objects "$remote/GC")
mv_sent=$(objects "$remote/MV")
mv "$home/MV" "$disk2/MV"
save mv MV "$disk2/MV" dest MV sync keep_local
if [ -n "$loop" ]; then
  stored=$(q "SELECT identity FROM sent_folders WHERE rule_id = 'ext'")
  case $stored in
    "v1 uuid:"*) ;;
    *) fail "the ext4 image's identity is no volume identifier: $stored" ;;
  esac
  source_form=$(printf '%s' "$stored" | sed "s|^v1 uuid:[^ ]* |v1 mount:ext4:$loop |")
  q "UPDATE sent_folders SET identity = '$source_form' WHERE rule_id = 'ext'"
  q "UPDATE sent_folder_checks SET identity = '$source_form' WHERE rule_id = 'ext'"
  umount "$ext" && mount "$loop" "$ext" || fail "the ext4 image not mounted again"
  rm "$ext/E/e1.txt"
  for n in 1 2 3 4 5 6; do rm "$ext/GH/f$n.txt"; done
  rm "$ext/GU/f1.txt" "$ext/GU/f2.txt" "$ext/GU/f3.txt"
  echo "gu 4, cambiado" > "$ext/GU/f4.txt"
fi

# ---------------------------------------------------------------------------
# The second start: card B in, removals made while stopped.
: > "$home/deletes.log"
restart=$(lines)
start_program
second_copies() {
  for folder in "$cam1" "$cam2" "$disk2/G3" "$disk2/GC" "$disk2/GZ" "$disk2/MV"; do
    copied_since "$restart" "$folder" || return 1
  done
  [ -z "$loop" ] || for folder in "$ext/GH" "$ext/GU" "$ext/E"; do copied_since "$restart" "$folder" || return 1; done
  idle cam1 cam2 g3 gc gz gh gu ext mv && [ "$(q "SELECT COUNT(*) FROM pending_deletions")" = 0 ]
}
wait_until 1200 second_copies || fail "the second start did not settle: $(q "SELECT rule_id, local_path, status FROM task_queue WHERE status NOT IN ('completed', 'failed')")"

# cam1, cam2: card B is another folder: nothing of either card deleted or
# overwritten, card A's copies moved aside before card B's went up.
for r in cam1 cam2; do
  folder=$home/Cam${r#cam}
  [ "$(since "$restart" | grep -c "WARN .*Regla '$r': ninguno de los 7 archivos que el registro conoce en '$folder' es el que se envió")" = 1 ] ||
    fail "no single WARN for card B in $folder: $(since "$restart" | grep "Regla '$r'")"
  ! since "$restart" | grep -q "Regla '$r': en .* hay otro disco" || fail "card B in $folder was taken for another disk"
  cloud=$remote/Cam${r#cam}
  ! grep -q "^dest:Cam${r#cam}/" "$home/deletes.log" || fail "copies in $cloud were deleted: $(cat "$home/deletes.log")"
  for version in "$home"/cardA/* "$home"/cardB/*; do
    kept "$version" "$cloud" || fail "$version is no longer in $cloud: $(find "$cloud" -type f)"
  done
  for version in "$home"/cardB/*; do
    cmp -s "$version" "$cloud/$(basename "$version")" || fail "card B's $(basename "$version") is not at its place in $cloud"
  done
  case $(folder_state "$r") in *'"replaced":true'*) ;; *) fail "the card of $r with card B in: $(folder_state "$r")" ;; esac
done
cam_after_b=$(objects "$remote/Cam1")
echo "ok: another card with the same identity, put in while stopped, deletes and overwrites nothing of the first"

# g3, gc, gz (tmpfs) and gh, gu (ext4): what was removed while stopped is
# mirrored only while the folder still looks like the one that sent it.
# mirrored RULE CLOUD N...: f<N>.txt of each N deleted there.
mirrored() {
  r=$1 cloud=$2
  shift 2
  for n in "$@"; do
    deleted "dest:$cloud/f$n.txt" && [ ! -e "$remote/$cloud/f$n.txt" ] || fail "$cloud/f$n.txt, removed while stopped, stays"
  done
  case $(folder_state "$r") in *'"unmirrored":0'*) ;; *) fail "the card of $r: $(folder_state "$r")" ;; esac
}
# kept_back RULE CLOUD GONE WARN: nothing deleted, the WARN, the card's text.
kept_back() {
  ! grep -q "^dest:$2/" "$home/deletes.log" || fail "$2's removals were mirrored: $(cat "$home/deletes.log")"
  for n in $(seq 1 "$3"); do [ -f "$remote/$2/f$n.txt" ] || fail "$2/f$n.txt was deleted"; done
  since "$restart" | grep -q "WARN .*Regla '$1': $4" ||
    fail "no WARN for $2: $(since "$restart" | grep "Regla '$1'")"
  case $(folder_state "$1") in *'"replaced":false'*"\"unmirrored\":$3"*) ;; *) fail "the card of $1: $(folder_state "$1")" ;; esac
  for n in $(seq 1 "$3"); do
    [ "$(q "SELECT COUNT(*) FROM sent_files WHERE rule_id = '$1' AND local_path LIKE '%/$2/f$n.txt'")" = 1 ] ||
      fail "the entry of $2/f$n.txt: $(q "SELECT folder_id, local_path FROM sent_files WHERE rule_id = '$1'")"
  done
}
mirrored g3 G3 1 2 3
kept_back gc GC 3 "de los 9 archivos que el registro conoce en '$disk2/GC', 3 ya no están y 1 no son los que se enviaron; no parece la carpeta desde la que se enviaron, y esas eliminaciones no se reflejan en la nube"
kept_back gz GZ 9 "ninguno de los 9 archivos que el registro conoce en '$disk2/GZ' sigue allí; no se elimina nada en la nube"
# gc is another folder for what goes up: the changed file's old copy is moved
# aside; the others are the very files sent, neither moved nor sent again.
is "$remote/GC/f4.txt" "gc 4, cambiado" || fail "GC/f4.txt: $(cat "$remote/GC/f4.txt")"
[ "$(cat "$remote"/GC/f4_conflict_*.txt)" = "gc 4" ] || fail "GC/f4.txt's copy was not moved aside: $(ls "$remote/GC")"
[ "$(objects "$remote/GC" | grep -v '^f4')" = "$(printf '%s\n' "$gc_sent" | grep -v '^f4')" ] ||
  fail "GC's unchanged files were moved or sent again: $(objects "$remote/GC")"
if [ -n "$loop" ]; then
  kept_back gh GH 6 "de los 9 archivos que el registro conoce en '$ext/GH', 6 ya no están y 0 no son los que se enviaron; no parece la carpeta desde la que se enviaron, y esas eliminaciones no se reflejan en la nube"
  mirrored gu GU 1 2 3
  is "$remote/GU/f4.txt" "gu 4, cambiado" && [ -z "$(find "$remote/GU" -name '*_conflict_*')" ] ||
    fail "GU/f4.txt, changed, was not sent over its copy: $(ls "$remote/GU")"
fi
echo "ok: removals made while stopped are mirrored only while the folder looks like the one that sent its files; else a WARN and the card say so"

# ext: the identity stored by the mount's source, on the same image.
if [ -n "$loop" ]; then
  ! since "$restart" | grep -q "Regla 'ext': en .* hay otro disco" || fail "the same image was taken for another disk"
  since "$restart" | grep -q "Regla 'ext': la carpeta '$ext/E', que el registro conocía por el origen de su montaje" ||
    fail "no line for ext's identity: $(since "$restart" | grep "Regla 'ext'")"
  [ "$(q "SELECT identity FROM sent_folders WHERE rule_id = 'ext'")" = "$stored" ] ||
    fail "ext's identity was not rewritten: $(q "SELECT identity FROM sent_folders WHERE rule_id = 'ext'")"
  deleted dest:Ext/e1.txt && [ ! -e "$remote/Ext/e1.txt" ] || fail "e1.txt, removed while stopped, stays"
  is "$remote/Ext/e2.txt" "ext 2" || fail "Ext/e2.txt changed"
  case $(folder_state ext) in *'"replaced":false'*) ;; *) fail "the card of ext: $(folder_state ext)" ;; esac
  echo "ok: an identity stored in the mount's source form is the same image's, and is rewritten"
fi

# mv: moved to another disk, the rule re-pointed: nothing sent again.
[ "$(objects "$remote/MV")" = "$mv_sent" ] || fail "MV's files were sent again: $(objects "$remote/MV")"
[ "$(q "SELECT COUNT(*) FROM sent_files WHERE rule_id = 'mv' AND local_path LIKE '$disk2/MV/%'")" = 3 ] ||
  fail "mv's entries: $(q "SELECT local_path FROM sent_files WHERE rule_id = 'mv'")"
rm "$disk2/MV/x1.txt"
mv_gone() { deleted dest:MV/x1.txt && [ ! -e "$remote/MV/x1.txt" ] && idle mv; }
wait_until 300 mv_gone || fail "a removal in the moved folder was not mirrored"
echo "ok: a folder moved to another disk with its rule re-pointed sends nothing again, and its removals go"
stop_program TERM

# ---------------------------------------------------------------------------
# The third start, card B still in; a live removal; card A back while running.
: > "$home/deletes.log"
restart=$(lines)
start_program
third() { copied_since "$restart" "$cam1" && copied_since "$restart" "$cam2" && idle cam1 cam2; }
wait_until 600 third || fail "the third start did not copy the cards"
! since "$restart" | grep -q "WARN .*Regla 'cam" || fail "card B, known now, was warned of: $(since "$restart" | grep "Regla 'cam")"
rm "$cam1/IMG_0101.JPG" "$cam2/IMG_0101.JPG"
b_gone() { deleted dest:Cam1/IMG_0101.JPG && deleted dest:Cam2/IMG_0101.JPG && idle cam1 cam2; }
wait_until 300 b_gone || fail "card B's removal was not mirrored: $(cat "$home/deletes.log")"
[ "$(grep -c . "$home/deletes.log")" = 2 ] || fail "more was deleted: $(cat "$home/deletes.log")"
for version in "$home"/cardA/*; do
  kept "$version" "$remote/Cam1" && kept "$version" "$remote/Cam2" || fail "card A's $(basename "$version") was deleted"
done
echo "ok: a second start and a live removal with card B in delete nothing of card A"

cam_before_a=$(objects "$remote/Cam1")
: > "$home/deletes.log"
at=$(lines)
swap_card "$cam1" "$home/cardA"
swap_card "$cam2" "$home/cardA"
a_back() { copied_since "$at" "$cam1" && copied_since "$at" "$cam2" && idle cam1 cam2; }
wait_until 600 a_back || fail "card A, back, was not copied"
for r in cam1 cam2; do
  case $(folder_state "$r") in *'"replaced":false'*) ;; *) fail "the card of $r with card A back: $(folder_state "$r")" ;; esac
done
since "$at" | grep -q "Regla 'cam1': en '$cam1' vuelve a estar la carpeta desde la que se enviaron 7 archivos" ||
  fail "card A was not known again: $(since "$at" | grep "Regla 'cam1'")"
[ "$(objects "$remote/Cam1")" = "$cam_before_a" ] || fail "card A, back, moved copies aside or sent its files again: $(objects "$remote/Cam1")"
! grep -q . "$home/deletes.log" || fail "card A, back, deleted: $(cat "$home/deletes.log")"
rm "$cam1/IMG_0006.JPG"
a_gone() { deleted dest:Cam1/IMG_0006.JPG && [ ! -e "$remote/Cam1/IMG_0006.JPG" ] && idle cam1; }
wait_until 300 a_gone || fail "a removal on card A, back, was not mirrored"
echo "ok: card A back is known again: nothing moved aside or sent again, and its removals go"
[ -n "$cam_after_b" ]

stop_program TERM
echo "folder origins test passed"
