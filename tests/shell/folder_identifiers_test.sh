#!/bin/sh
# The real program and Debian's rclone (an alias remote) across two starts:
# what a rule's folder is known by where its disk gives no identifier to
# read, and identities stored in the mount's source form by an earlier
# version. Run as root: ext4 images on loop devices and a tmpfs.
#
#   rule    folder and what happens                        sound outcome
#   d1      ext4 mounted from a device node the program    known by its file-system id:
#           may not open (no by-uuid link, libblkid        the removals mirrored, the
#           refused), one file edited and three removed    edit sent over its copy,
#           while stopped; then a live removal             nothing moved aside; the live
#                                                          removal's copy deleted
#   r1      a plain folder of the file system the test     the same as d1 (where that
#           runs on, the same edits and live removal       file system gives a volume
#                                                          identifier)
#   tc      tmpfs, the same edits while stopped            not mirrored, the WARN, the
#                                                          edited file's copy moved aside
#   sf      on d1's disk, its identity stored in the       the same folder: rewritten, the
#           source form with the folder set apart from     folder set apart follows,
#           it (as the earlier version left it), one       nothing moved aside or sent
#           file removed while stopped; a live removal     again, both removals mirrored
#           of a file whose entry was set apart
#   m5, ma  an ext4 image on a loop device (its UUID       the stored deletions run, the
#           read), identities stored in the source form;   identity rewritten, no other
#           removed live while deletions were held, the    disk
#           program ended: five of nine (m5), every
#           file (ma)
#   mh      the same image, five of nine removed while     another folder: nothing
#           stopped, nothing stored                        deleted
set -eu
bin=$1
. "$(dirname "$0")/common.sh"
export VELTRIMAK_LOG=debug
unset APPDATA
data=$home/.config/Veltrimak
remote=$home/remote
mkdir -p "$remote"
alias_remote dest "$remote"

card=$home/Card
disk=$home/Disk
mig=$home/Mig
nodes=$home/nodos
mkdir -p "$card" "$disk" "$mig" "$nodes"
if ! mount -t tmpfs -o size=8m tarjeta "$card" 2> "$home/mount.err"; then
  echo "skipped: cannot mount a tmpfs on $card: $(cat "$home/mount.err")"
  exit 77
fi
loop1=
loop2=
on_exit 'for m in "$card" "$disk" "$mig" "$nodes"; do umount -l "$m" 2>/dev/null || true; done; for l in $loop1 $loop2; do losetup -d "$l" 2>/dev/null || true; done'
# image NAME: a new ext4 image attached to a free loop device; prints the device.
image() {
  truncate -s 16M "$home/$1.img" && mkfs.ext4 -q -F "$home/$1.img" 2>> "$home/mount.err" &&
    losetup -f --show "$home/$1.img"
}
if ! command -v mkfs.ext4 > /dev/null || ! loop1=$(image disk) || ! loop2=$(image mig) ||
  ! mount "$loop2" "$mig" 2>> "$home/mount.err"; then
  echo "skipped: no ext4 image on a loop device: $(cat "$home/mount.err")"
  exit 77
fi
# d1's disk is mounted from a node on a folder mounted nodev: not even root
# may open it, as libblkid may not open this machine's root disk.
mount -t tmpfs -o size=64k nodos "$nodes" || fail "no tmpfs for the device node"
mknod "$nodes/disco" b "$((0x$(stat -c %t "$loop1")))" "$((0x$(stat -c %T "$loop1")))" ||
  fail "no device node"
mount -t ext4 "$nodes/disco" "$disk" || fail "the ext4 image not mounted from its node"
mount -o remount,nodev "$nodes" || fail "the node's folder not made nodev"
! blkid -p "$nodes/disco" > /dev/null 2>&1 || fail "the device node can still be read"
disk_fsid=$(stat -f -c %i "$disk")
while [ "${#disk_fsid}" -lt 16 ]; do disk_fsid=0$disk_fsid; done

# Every deletion noted in deletes.log; while $home/hold exists a deletion
# waits, as one to a remote that does not answer.
install_rclone_wrapper "case \"\$1\" in
deletefile) echo \"\$2\" >> '$home/deletes.log'
  while [ -e '$home/hold' ]; do sleep 0.2; done ;;
esac"
: > "$home/deletes.log"

. "$(dirname "$0")/sent_record_helpers.sh"
since() { tail -n +"$1" "$log"; }
objects() { find "$1" -type f -printf '%P %i %T@\n' | sort; }
identity() { q "SELECT identity FROM sent_folders WHERE rule_id = '$1' AND apart_of IS NULL"; }
# files RULE FOLDER N: N files, sent by RULE to dest:RULE's name in capitals.
files() {
  mkdir -p "$2"
  for n in $(seq 1 "$3"); do echo "$1 $n" > "$2/f$n.txt"; done
  save "$1" "$(echo "$1" | tr a-z A-Z)" "$2" dest "$(echo "$1" | tr a-z A-Z)" sync keep_local
}
files d1 "$disk/D1" 9
files r1 "$home/R1" 9
files sf "$disk/SF" 9
files tc "$card/TC" 9
files m5 "$mig/M5" 9
files ma "$mig/MA" 3
files mh "$mig/MH" 9
rules="d1 r1 sf tc m5 ma mh"
folders="$disk/D1 $home/R1 $disk/SF $card/TC $mig/M5 $mig/MA $mig/MH"

# ---------------------------------------------------------------------------
# The first start, and removals seen live while deletions are held.
start_program
copied() {
  for folder in $folders; do copied_since "$1" "$folder" || return 1; done
  idle $rules
}
wait_until 1200 copied 1 || fail "the first copies did not end"
for r in d1 sf; do
  case $(identity $r) in
    "v1 fsid:$disk_fsid /"*) ;;
    "v1 uuid:"*) echo "skipped: a by-uuid link names the loop device here"; exit 77 ;;
    *) fail "$r's identity is not the file-system id $disk_fsid: $(identity $r)" ;;
  esac
done
# This machine's own disk: "mount:ext4:/dev/vda" before, where libblkid may
# not read it and no by-uuid link names it.
plain=d1
case $(identity r1) in
  "v1 fsid:"* | "v1 uuid:"*) plain="d1 r1" ;;
  *) echo "note: the plain-folder case is left out: its file system gives no volume identifier: $(identity r1)" ;;
esac
case $(identity tc) in "v1 mount:tmpfs:tarjeta /TC "*) ;; *) fail "tc's identity: $(identity tc)" ;; esac
case $(identity m5) in "v1 uuid:"*) ;; *) fail "m5's identity: $(identity m5)" ;; esac
echo "ok: ext4 whose device cannot be read is known by its file-system id, tmpfs by its source"

: > "$home/hold"
rm "$mig/M5/f1.txt" "$mig/M5/f2.txt" "$mig/M5/f3.txt" "$mig/M5/f4.txt" "$mig/M5/f5.txt"
rm "$mig/MA"/f*.txt
stored() {
  [ "$(q "SELECT COUNT(*) FROM pending_deletions WHERE rule_id = 'm5'")" = 5 ] &&
    [ "$(q "SELECT COUNT(*) FROM pending_deletions WHERE rule_id = 'ma'")" = 3 ]
}
wait_until 300 stored || fail "the removals were not stored: $(q "SELECT rule_id, local_path FROM pending_deletions")"
sf_sent=$(objects "$remote/SF")
d1_sent=$(objects "$remote/D1")
r1_sent=$(objects "$remote/R1")
stop_program TERM
stored || fail "the stored deletions went at the end: $(q "SELECT rule_id, local_path FROM pending_deletions")"
rm "$home/hold"

# ---------------------------------------------------------------------------
# While the program is stopped: edits and removals, and what an earlier
# version stored.
for folder in "$disk/D1" "$home/R1" "$card/TC"; do
  echo "editado mientras nada vigilaba" > "$folder/f1.txt"
  rm "$folder/f7.txt" "$folder/f8.txt" "$folder/f9.txt"
done
rm "$mig/MH/f1.txt" "$mig/MH/f2.txt" "$mig/MH/f3.txt" "$mig/MH/f4.txt" "$mig/MH/f5.txt"
# in_source_form RULE VOLUME: the rule's identity stored as `mount:ext4:VOLUME`.
in_source_form() {
  form=$(identity "$1" | sed "s|^v1 [^ ]* |v1 mount:ext4:$2 |")
  q "UPDATE sent_folders SET identity = '$form' WHERE rule_id = '$1'"
  q "UPDATE sent_folder_checks SET identity = '$form' WHERE rule_id = '$1'"
}
sf_now=$(identity sf)
in_source_form sf "$nodes/disco"
for r in m5 ma mh; do in_source_form $r "$loop2"; done
# sf as the earlier version left it when it took the folder for another:
# what it knew set apart, a new folder under the source form holding what
# it sent after (here f7..f9).
sf_form=$(identity sf)
sf_apart=$(q "SELECT id FROM sent_folders WHERE rule_id = 'sf'")
q "UPDATE sent_folders SET apart_of = identity, identity = 'apart ' || id || ' ' || identity WHERE id = $sf_apart"
q "INSERT INTO sent_folders (rule_id, identity, source_path) VALUES ('sf', '$sf_form', '$disk/SF')"
q "UPDATE sent_files SET folder_id = (SELECT id FROM sent_folders WHERE rule_id = 'sf' AND identity = '$sf_form') WHERE rule_id = 'sf' AND (local_path LIKE '%/f7.txt' OR local_path LIKE '%/f8.txt' OR local_path LIKE '%/f9.txt')"
rm "$disk/SF/f9.txt"

# ---------------------------------------------------------------------------
# The second start.
: > "$home/deletes.log"
restart=$(lines)
start_program
settled() { copied "$restart" && [ "$(q "SELECT COUNT(*) FROM pending_deletions")" = 0 ]; }
wait_until 1200 settled || fail "the second start did not settle: $(q "SELECT rule_id, local_path FROM pending_deletions")"
# d1, r1: the removals mirrored, the edit sent over its copy, nothing moved
# aside, nothing set apart.
edits_mirrored() {
  r=$1 folder=$2 cloud=$remote/$3 sent=$4
  ! since "$restart" | grep -q "no parece la carpeta desde la que se enviaron.*'$folder'\|Regla '$r': en .* hay otro disco" ||
    fail "$r was judged by the stricter rules: $(since "$restart" | grep "Regla '$r'")"
  for n in 7 8 9; do
    deleted "dest:$3/f$n.txt" && [ ! -e "$cloud/f$n.txt" ] || fail "$3/f$n.txt, removed while stopped, stays"
  done
  is "$cloud/f1.txt" "editado mientras nada vigilaba" || fail "$3/f1.txt, edited, was not sent"
  [ -z "$(find "$cloud" -name '*_conflict_*')" ] || fail "$3's copies were moved aside: $(ls "$cloud")"
  [ "$(objects "$cloud" | grep -v '^f[1789]\.')" = "$(printf '%s\n' "$sent" | grep -v '^f[1789]\.')" ] ||
    fail "$3's unchanged files were sent again: $(objects "$cloud")"
  case $(folder_state "$r") in *'"replaced":false'*'"unmirrored":0'*) ;; *) fail "the card of $r: $(folder_state "$r")" ;; esac
  [ "$(q "SELECT COUNT(*) FROM sent_folders WHERE rule_id = '$r'")" = 1 ] ||
    fail "$r's folder was set apart: $(q "SELECT identity FROM sent_folders WHERE rule_id = '$r'")"
}
edits_mirrored d1 "$disk/D1" D1 "$d1_sent"
[ "$plain" = d1 ] || edits_mirrored r1 "$home/R1" R1 "$r1_sent"

# tc: the stricter rules of a folder with no volume identifier.
since "$restart" | grep -q "WARN .*Regla 'tc': de los 9 archivos que el registro conoce en '$card/TC', 3 ya no están y 1 no son los que se enviaron" ||
  fail "no WARN for tc: $(since "$restart" | grep "Regla 'tc'")"
! grep -q "^dest:TC/" "$home/deletes.log" || fail "tc's removals were mirrored: $(cat "$home/deletes.log")"
[ "$(cat "$remote"/TC/f1_conflict_*.txt)" = "tc 1" ] || fail "TC/f1.txt's copy was not moved aside: $(ls "$remote/TC")"
echo "ok: an ext4 folder known by its file-system id mirrors removals and edits made while stopped; tmpfs keeps the stricter rules"

# sf: the source form is the same disk; the folder set apart follows it.
since "$restart" | grep -q "Regla 'sf': la carpeta '$disk/SF', que el registro conocía por el origen de su montaje .* se conoce ahora por su identificador de volumen" ||
  fail "no line for sf's identity: $(since "$restart" | grep "Regla 'sf'")"
[ "$(identity sf)" = "$sf_now" ] || fail "sf's identity was not rewritten: $(identity sf)"
[ "$(q "SELECT apart_of FROM sent_folders WHERE id = $sf_apart")" = "$sf_now" ] ||
  fail "the folder set apart from sf's source form: $(q "SELECT identity, apart_of FROM sent_folders WHERE rule_id = 'sf'")"
! since "$restart" | grep -q "Regla 'sf': en .* hay otro disco" || fail "sf was taken for another disk"
deleted dest:SF/f9.txt && [ ! -e "$remote/SF/f9.txt" ] || fail "SF/f9.txt, removed while stopped, stays"
[ "$(objects "$remote/SF")" = "$(printf '%s\n' "$sf_sent" | grep -v '^f9\.')" ] ||
  fail "SF's copies were moved aside or sent again: $(objects "$remote/SF")"
case $(folder_state sf) in *'"replaced":false'*) ;; *) fail "the card of sf: $(folder_state sf)" ;; esac
echo "ok: an identity stored in the source form, a folder set apart from it, is the same disk after the upgrade"

# m5, ma: the stored deletions run; mh: another folder, nothing deleted.
for n in 1 2 3 4 5; do
  deleted "dest:M5/f$n.txt" && [ ! -e "$remote/M5/f$n.txt" ] || fail "M5/f$n.txt's stored deletion did not run"
done
for n in 6 7 8 9; do [ -f "$remote/M5/f$n.txt" ] || fail "M5/f$n.txt was deleted"; done
for n in 1 2 3; do
  deleted "dest:MA/f$n.txt" && [ ! -e "$remote/MA/f$n.txt" ] || fail "MA/f$n.txt's stored deletion did not run"
done
for r in m5 ma; do
  case $(identity $r) in "v1 uuid:"*) ;; *) fail "$r's identity was not rewritten: $(identity $r)" ;; esac
  ! since "$restart" | grep -q "Regla '$r': en .* hay otro disco\|Regla '$r': .* se trata como otra" ||
    fail "$r was taken for another disk: $(since "$restart" | grep "Regla '$r'")"
  case $(folder_state $r) in *'"replaced":false'*) ;; *) fail "the card of $r: $(folder_state $r)" ;; esac
done
since "$restart" | grep -q "Regla 'mh': la carpeta '$mig/MH' no es la que el registro conoce por el origen de su montaje" ||
  fail "no line for mh: $(since "$restart" | grep "Regla 'mh'")"
! grep -q "^dest:MH/" "$home/deletes.log" || fail "mh's removals were mirrored: $(cat "$home/deletes.log")"
for n in 1 2 3 4 5 6 7 8 9; do [ -f "$remote/MH/f$n.txt" ] || fail "MH/f$n.txt was deleted"; done
echo "ok: deletions stored for a disk known by its mount's source run after the upgrade; more than half gone while stopped deletes nothing"

# Live removals: an untouched file of d1 and r1, and of sf a file whose entry was
# with the folder set apart.
rm "$disk/D1/f5.txt" "$home/R1/f5.txt" "$disk/SF/f2.txt"
live_gone() {
  for r in $plain; do
    cloud=$(echo "$r" | tr a-z A-Z)
    deleted "dest:$cloud/f5.txt" && [ ! -e "$remote/$cloud/f5.txt" ] || return 1
  done
  deleted dest:SF/f2.txt && [ ! -e "$remote/SF/f2.txt" ] && idle d1 r1 sf
}
wait_until 300 live_gone || fail "the live removals were not mirrored: $(cat "$home/deletes.log")"
echo "ok: live removals on the disk known by its file-system id delete their copies"

stop_program TERM
echo "folder identifiers test passed"
