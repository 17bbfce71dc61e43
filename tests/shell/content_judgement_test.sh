#!/bin/sh
# The real program and Debian's rclone (alias remotes): a folder whose
# identity has no volume identifier (a tmpfs, as every card of one make in
# one reader looks) is told from another card of the same names by what it
# holds. Run as root: the cards are tmpfs mounts, the disk an ext4 image on
# a loop device whose UUID libblkid reads.
#
#   rule  what happens                                    sound outcome
#   c4    card A's four photos sent; while stopped, card  another folder: one WARN, card
#         B with the same four names, other bytes, older  A's copies moved aside before
#         times                                           card B's go up; the card says so
#   c3    the same with three of the four                 the same; the fourth is the very
#                                                         file sent: its removal goes
#   c2    the same with two of the four                   edits: sent over, nothing aside
#   cx    on the ext4 image, every file edited            edits however many
#   ap    on a tmpfs, one file removed and one changed    not mirrored, set apart; the two
#         while stopped                                   untouched stay the folder's: a
#                                                         later removal deletes its copy
#   iv    an interval rule whose card is swapped while    judged by content before its
#         it runs                                         copy: card A's copies aside
set -eu
bin=$1
. "$(dirname "$0")/common.sh"
export VELTRIMAK_LOG=debug
unset APPDATA
remote=$home/remote
alias_remote dest "$remote"

mounts=
for name in C4 C3 C2 AP IV; do mkdir -p "$home/$name"; mounts="$mounts $home/$name"; done
mkdir -p "$home/EXT"
if ! mount -t tmpfs -o size=4m tmpfs "$home/C4" 2> "$home/mount.err"; then
  echo "skipped: cannot mount a tmpfs: $(cat "$home/mount.err")"
  exit 77
fi
loop=
on_exit 'for m in $mounts "$home/EXT"; do umount -l "$m" 2>/dev/null || true; done; [ -z "$loop" ] || losetup -d "$loop" 2>/dev/null || true'
for name in C3 C2 AP IV; do mount -t tmpfs -o size=4m tmpfs "$home/$name" || fail "no tmpfs on $name"; done
if command -v mkfs.ext4 > /dev/null && truncate -s 16M "$home/ext.img" &&
  mkfs.ext4 -q -F "$home/ext.img" 2> "$home/mkfs.err" && loop=$(losetup -f --show "$home/ext.img") &&
  mount "$loop" "$home/EXT"; then
  mkdir -p "$home/EXT/X"
else
  echo "note: the ext4 case is left out: no ext4 image on a loop device ($(cat "$home/mkfs.err" 2>/dev/null))"
  loop=
fi

install_rclone_wrapper "[ \"\$1\" != deletefile ] || echo \"\$2\" >> '$home/deletes.log'"
: > "$home/deletes.log"
. "$(dirname "$0")/sent_record_helpers.sh"
since() { tail -n +"$1" "$log"; }
objects() { find "$1" -type f -printf '%P %i %T@\n' | sort; }
# card_a FOLDER: card A's four photos.
card_a() { for n in 1 2 3 4; do head -c 20000 /dev/urandom > "$1/IMG_000$n.JPG"; done; }
# card_b FOLDER N...: those photos replaced by card B's of the same names,
# other bytes and a minute older (as another card of the same camera).
card_b() {
  folder=$1
  shift
  for n in "$@"; do
    head -c 20000 /dev/urandom > "$folder/IMG_000$n.JPG"
    touch -d "@$(($(date +%s) - 60))" "$folder/IMG_000$n.JPG"
  done
}

for name in C4 C3 C2 AP IV; do card_a "$home/$name"; done
[ -z "$loop" ] || card_a "$home/EXT/X"
for r in c4 c3 c2 ap; do
  name=$(echo "$r" | tr a-z A-Z)
  save "$r" "$name" "$home/$name" dest "$name" sync keep_local
done
[ -z "$loop" ] || save cx CX "$home/EXT/X" dest CX sync keep_local
invoke save_sync_rule "$(rule iv IV "$home/IV" dest IV sync keep_local |
  sed 's/"sync_mode":"realtime"/"sync_mode":"interval","interval_minutes":1/')" > /dev/null ||
  fail "rule iv not saved"

# ---------------------------------------------------------------------------
# The first start: every folder copied (iv at its first tick, a minute on).
start_program
first_copies() {
  for name in C4 C3 C2 AP IV; do copied_since 1 "$home/$name" || return 1; done
  [ -z "$loop" ] || copied_since 1 "$home/EXT/X" || return 1
  idle c4 c3 c2 ap cx iv
}
wait_until 1500 first_copies || fail "the first copies did not end: $(q "SELECT rule_id, local_path, status FROM task_queue WHERE status <> 'completed'")"
if [ -n "$loop" ]; then
  case $(q "SELECT identity FROM sent_folders WHERE rule_id = 'cx'") in
    "v1 uuid:"*) ;;
    *) echo "note: the ext4 case is left out: its UUID was not read"; loop= ;;
  esac
fi

# iv: card B put in while the program runs; the next tick judges it first.
mkdir -p "$home/iv_a"
cp -a "$home/IV/." "$home/iv_a/"
card_b "$home/IV" 1 2 3 4
at=$(lines)
iv_copied() { copied_since "$at" "$home/IV" && idle iv; }
wait_until 1000 iv_copied || fail "iv's next run did not copy: $(since "$at" | grep "'iv'")"
[ "$(since "$at" | grep -c "WARN .*Regla 'iv': ninguno de los 4 archivos que el registro conoce en '$home/IV' es el que se envió")" = 1 ] ||
  fail "no single WARN for iv's card B: $(since "$at" | grep "Regla 'iv'")"
for version in "$home"/iv_a/* "$home"/IV/*; do
  kept "$version" "$remote/IV" || fail "$version is not at dest:IV: $(ls "$remote/IV")"
done
for n in 1 2 3 4; do
  cmp -s "$home/IV/IMG_000$n.JPG" "$remote/IV/IMG_000$n.JPG" || fail "card B's IMG_000$n.JPG is not at its place"
done
! grep -q "^dest:IV/" "$home/deletes.log" || fail "iv's run deleted: $(cat "$home/deletes.log")"
case $(folder_state iv) in *'"replaced":true'*) ;; *) fail "iv's card: $(folder_state iv)" ;; esac
echo "ok: an interval rule judges a swapped card by its content before its copy"
stop_program TERM

# ---------------------------------------------------------------------------
# While stopped.
mkdir -p "$home/c4_a" "$home/c3_a"
cp -a "$home/C4/." "$home/c4_a/"
cp -a "$home/C3/." "$home/c3_a/"
card_b "$home/C4" 1 2 3 4
card_b "$home/C3" 1 2 3
card_b "$home/C2" 1 2
[ -z "$loop" ] || card_b "$home/EXT/X" 1 2 3 4
c3_fourth=$(objects "$remote/C3" | grep '^IMG_0004')
rm "$home/AP/IMG_0001.JPG"
card_b "$home/AP" 2
ap_kept=$(objects "$remote/AP" | grep -v '^IMG_0002')

: > "$home/deletes.log"
restart=$(lines)
start_program
second() {
  for name in C4 C3 C2 AP; do copied_since "$restart" "$home/$name" || return 1; done
  [ -z "$loop" ] || copied_since "$restart" "$home/EXT/X" || return 1
  idle c4 c3 c2 ap cx
}
wait_until 1200 second || fail "the second start did not settle: $(q "SELECT rule_id, local_path, status FROM task_queue WHERE status <> 'completed'")"

# c4, c3: another folder by its content.
warned() {  # RULE TEXT
  [ "$(since "$restart" | grep -c "WARN .*Regla '$1': $2")" = 1 ] ||
    fail "no single WARN for $1: $(since "$restart" | grep "Regla '$1'")"
}
warned c4 "ninguno de los 4 archivos que el registro conoce en '$home/C4' es el que se envió; se trata como otra carpeta"
warned c3 "de los 4 archivos que el registro conoce en '$home/C3', 3 no son los que se enviaron y ninguno falta; se trata como otra carpeta"
for r in c4 c3; do
  name=$(echo "$r" | tr a-z A-Z)
  for version in "$home/${r}_a"/* "$home/$name"/*; do
    kept "$version" "$remote/$name" || fail "$version is not at dest:$name: $(ls "$remote/$name")"
  done
  for file in "$home/$name"/*; do
    cmp -s "$file" "$remote/$name/$(basename "$file")" || fail "$file is not at its place"
  done
  case $(folder_state "$r") in *'"replaced":true'*) ;; *) fail "the card of $r: $(folder_state "$r")" ;; esac
done
[ "$(find "$remote/C4" -name '*_conflict_*' | wc -l)" = 4 ] || fail "C4: $(ls "$remote/C4")"
[ "$(find "$remote/C3" -name '*_conflict_*' | wc -l)" = 3 ] || fail "C3: $(ls "$remote/C3")"
[ "$(objects "$remote/C3" | grep '^IMG_0004')" = "$c3_fourth" ] || fail "C3's untouched photo was moved or sent again"
echo "ok: a card with every name of the first is another folder when more than half of it changed"

# c2, cx: edits.
for r in c2 cx; do
  [ "$r" = c2 ] && folder=$home/C2 || folder=$home/EXT/X
  [ "$r" = cx ] && [ -z "$loop" ] && continue
  name=$(echo "$r" | tr a-z A-Z)
  ! since "$restart" | grep -q "WARN .*Regla '$r'" || fail "$r was warned of: $(since "$restart" | grep "Regla '$r'")"
  [ -z "$(find "$remote/$name" -name '*_conflict_*')" ] || fail "$name moved copies aside: $(ls "$remote/$name")"
  for file in "$folder"/*; do
    cmp -s "$file" "$remote/$name/$(basename "$file")" || fail "$file, edited, was not sent"
  done
  case $(folder_state "$r") in *'"replaced":false'*) ;; *) fail "the card of $r: $(folder_state "$r")" ;; esac
done
echo "ok: half of a card changed, or a disk known by its UUID wholly edited, are edits"

# ap: not mirrored and set apart; its untouched files stay its own.
warned ap "de los 4 archivos que el registro conoce en '$home/AP', 1 ya no están y 1 no son los que se enviaron"
[ -f "$remote/AP/IMG_0001.JPG" ] || fail "AP's photo removed while stopped was deleted"
[ "$(objects "$remote/AP" | grep -v '^IMG_0002')" = "$ap_kept" ] || fail "AP's untouched photos were moved or sent again: $(objects "$remote/AP")"
[ "$(find "$remote/AP" -name 'IMG_0002_conflict_*' | wc -l)" = 1 ] || fail "AP's changed photo's copy was not moved aside: $(ls "$remote/AP")"

# Live removals of the files the record still knows as sent go.
: > "$home/deletes.log"
rm "$home/C3/IMG_0004.JPG" "$home/AP/IMG_0003.JPG"
live_gone() {
  deleted dest:C3/IMG_0004.JPG && deleted dest:AP/IMG_0003.JPG &&
    [ ! -e "$remote/C3/IMG_0004.JPG" ] && [ ! -e "$remote/AP/IMG_0003.JPG" ] && idle c3 ap
}
wait_until 300 live_gone || fail "the untouched files' removals were not mirrored: $(cat "$home/deletes.log")"
[ "$(grep -c . "$home/deletes.log")" = 2 ] || fail "more was deleted: $(cat "$home/deletes.log")"
echo "ok: a folder set apart keeps its untouched files' entries: their removals go"
stop_program TERM
echo "content judgement test passed"
