#!/bin/sh
# The real program and Debian's rclone across four starts: the removal and
# conflict rules on plain folders of the disk the test runs on (known by
# their volume identifier, or by the file-system id where the disk cannot be
# read), each case to an alias remote (d..), to rclone's own WebDAV server,
# which keeps no times (w..), and to a pool of two alias remotes (p..); one
# case beside it on a tmpfs. Run as root for the tmpfs.
#
#   rule   while stopped, before the second start         sound outcome
#   ?th    a third of its files removed                    their copies deleted
#   ?mh    more than half removed                          nothing deleted, one WARN
#   ?ed    most files edited, one at the same size         sent over as edits, nothing aside
#   ?rf    emptied, filled again with other files (some    another folder: the copies of its
#          of the same names)                              names moved aside, nothing deleted
#   ?kb    edited here and at the remote (keep_both)       both versions kept
#   ?kl    edited here and at the remote (keep_local)      this edit over the remote's
#   ?nc    nothing                                         nothing sent, moved or deleted
#   ?lv    (second start, live) a file and a folder of     each copy deleted once, the
#          four removed while deletions are slow           folder's too; no rclone error
#   xt/tt  a third removed and one edited: plain folder    xt mirrored and sent as an edit;
#          / tmpfs                                         tt not mirrored, its edit's old
#                                                          copy moved aside
# The third and fourth starts change nothing: no WARN but the unmirrored
# removals', nothing at the remotes changes, no folder set apart again, the
# status all synced and no sync failures.
set -eu
bin=$1
. "$(dirname "$0")/common.sh"
export VELTRIMAK_LOG=debug
unset APPDATA
data=$home/.config/Veltrimak
remote=$home/remote
dav=$home/dav
mkdir -p "$data" "$remote" "$dav"
alias_remote dest "$remote"
for m in m1 m2; do alias_remote "$m" "$home/$m"; done
port=$(random_port)
printf '[web]\ntype = webdav\nurl = http://127.0.0.1:%s\nvendor = other\n\n' "$port" >> "$data/rclone.conf"
# Another device, writing to the WebDAV server.
printf '[web]\ntype = webdav\nurl = http://127.0.0.1:%s\nvendor = other\n' "$port" > "$home/other.conf"

tt=$home/TT
mkdir -p "$tt"
if ! mount -t tmpfs -o size=4m tmpfs "$tt" 2> "$home/mount.err"; then
  echo "skipped: cannot mount a tmpfs on $tt: $(cat "$home/mount.err")"
  exit 77
fi
on_exit 'umount -l "$tt" 2>/dev/null || true'
# Every deletion noted in deletes.log; while $home/slow exists each takes 1 s.
install_rclone_wrapper "if [ \"\$1\" = deletefile ]; then
  echo \"\$2\" >> '$home/deletes.log'
  [ ! -e '$home/slow' ] || sleep 1
fi"
: > "$home/deletes.log"
. "$(dirname "$0")/sent_record_helpers.sh"
since() { tail -n +"$1" "$log"; }
start_server
pool=$(make_pool P m1 m2) || fail "pool P not made"

# folder RULE: the rule's local folder; cloud RULE: its cloud folders.
folder() { case $1 in tt) echo "$tt/TT" ;; *) echo "$home/P/$1" ;; esac; }
name() { echo "$1" | tr a-z A-Z; }
cloud() {
  case $1 in
    w*) echo "$dav/$(name "$1")" ;;
    p*) echo "$home/m1/$(name "$1") $home/m2/$(name "$1")" ;;
    *) echo "$remote/$(name "$1")" ;;
  esac
}
# copy RULE FILE: where FILE's cloud copy is (on a pool, the member holding it).
copy() {
  for at in $(cloud "$1"); do
    [ ! -e "$at/$2" ] || { echo "$at/$2"; return 0; }
  done
  echo "$at/$2"
}
# sent_rule RULE CONFLICT: nine files and a folder of two, sent by RULE.
sent_rule() {
  f=$(folder "$1")
  mkdir -p "$f/sub"
  for n in 1 2 3 4 5 6 7 8 9; do echo "$1 file $n" > "$f/f$n.txt"; done
  for n in a b; do echo "$1 sub $n" > "$f/sub/$n.txt"; done
  case $1 in
    w*) save "$1" "$(name "$1")" "$f" web "$(name "$1")" sync "$2" ;;
    p*) save "$1" "$(name "$1")" "$f" P "/$(name "$1")" sync "$2" "$pool" ;;
    *) save "$1" "$(name "$1")" "$f" dest "$(name "$1")" sync "$2" ;;
  esac
}
rules="xt tt"
for p in d w p; do
  for c in th mh ed rf nc lv kl; do rules="$rules $p$c"; done
  rules="$rules ${p}kb"
done
for r in $rules; do
  case $r in *kb) sent_rule "$r" keep_both ;; *) sent_rule "$r" keep_local ;; esac
done
everything() { find "$remote" "$dav" "$home/m1" "$home/m2" -type f -printf '%p %s %T@ %i\n' | sort; }
asides() { find "$remote" "$dav" "$home/m1" "$home/m2" -name '*_conflict_*' | sort; }
settled_since() {
  for r in $rules; do copied_since "$1" "$(folder "$r")" || return 1; done
  idle $rules && [ "$(q "SELECT COUNT(*) FROM pending_deletions")" = 0 ]
}
synced() {
  status=$(invoke get_app_status 2>/dev/null)
  case $status in '{"all_synced":true,'*'"recent_errors":0,'*) ;; *) fail "$1: status $status" ;; esac
  failures=$(invoke get_sync_failures 2>/dev/null)
  [ "$failures" = "[]" ] || fail "$1: sync failures $failures"
}

# ---------------------------------------------------------------------------
start_program
wait_until 1500 settled_since 1 || fail "the first copies did not end"
case $(q "SELECT identity FROM sent_folders WHERE rule_id = 'dth'") in
  "v1 uuid:"* | "v1 fsid:"*) ;;
  *) echo "skipped: this disk gives its folders no volume identifier: $(q "SELECT identity FROM sent_folders WHERE rule_id = 'dth'")"; exit 77 ;;
esac
synced "after the first copies"
stop_program TERM

# ---------------------------------------------------------------------------
# While stopped.
for p in d w p; do
  rm "$(folder ${p}th)"/f[123].txt
  rm "$(folder ${p}mh)"/f[123456].txt
  for n in 1 2 3 4 5 6 7; do echo "${p}ed edited while stopped $n" > "$(folder ${p}ed)/f$n.txt"; done
  echo "${p}ed file X" > "$(folder ${p}ed)/f8.txt"
  rm -r "$(folder ${p}rf)"/*
  for n in 1 2 3; do echo "another folder's $n" > "$(folder ${p}rf)/f$n.txt"; done
  echo "new" > "$(folder ${p}rf)/new.txt"
  for c in kb kl; do
    echo "${p}$c edited here" > "$(folder ${p}$c)/f1.txt"
    if [ $p = w ]; then
      printf '%s' "w$c edited there" > "$home/other.txt"
      RCLONE_CONFIG=$home/other.conf /usr/bin/rclone copyto "$home/other.txt" "web:W$(name $c)/f1.txt" ||
        fail "the other device's edit of W$(name $c)/f1.txt"
    else
      at=$(copy ${p}$c f1.txt)
      echo "${p}$c edited there" > "$at"
      touch -d "@$(($(date +%s) + 5))" "$at"
    fi
  done
done
for r in xt tt; do
  rm "$(folder $r)"/f[123].txt
  echo "$r edited while stopped" > "$(folder $r)/f4.txt"
done
for p in d w p; do cp -a "$(folder ${p}rf)" "$home/${p}rf.now"; done
nc_before=$(for p in d w p; do for at in $(cloud ${p}nc); do [ ! -d "$at" ] || find "$at" -type f -printf '%p %s %T@ %i\n'; done; done | sort)

: > "$home/deletes.log"
second=$(lines)
start_program
wait_until 1500 settled_since "$second" || fail "the second start did not settle"
warned() { [ "$(since "$second" | grep -c "WARN .*Regla '$1': $2")" = 1 ] || fail "no single WARN for $1: $(since "$second" | grep "Regla '$1'")"; }
for p in d w p; do
  for n in 1 2 3; do [ ! -e "$(copy ${p}th f$n.txt)" ] || fail "${p}th/f$n.txt, removed while stopped, stays"; done
  for n in 4 5 6 7 8 9; do is "$(copy ${p}th f$n.txt)" "${p}th file $n" || fail "${p}th/f$n.txt's copy"; done
  warned ${p}mh "de los 11 archivos que el registro conoce en '$(folder ${p}mh)', 6 ya no están y 0 no son los que se enviaron"
  for n in 1 2 3 4 5 6 7 8 9; do is "$(copy ${p}mh f$n.txt)" "${p}mh file $n" || fail "${p}mh/f$n.txt was deleted"; done
  for f in "$(folder ${p}ed)"/f*.txt; do
    cmp -s "$f" "$(copy ${p}ed "$(basename "$f")")" || fail "$f, edited while stopped, was not sent"
  done
  warned ${p}rf "ninguno de los 11 archivos que el registro conoce en '$(folder ${p}rf)' es el que se envió"
  for f in "$home/${p}rf.now"/*; do
    cmp -s "$f" "$(copy ${p}rf "$(basename "$f")")" || fail "${p}rf's $(basename "$f") is not at its place"
  done
  for n in 1 2 3; do
    [ "$(cat "$(dirname "$(copy ${p}rf f1.txt)")"/f${n}_conflict_*.txt)" = "${p}rf file $n" ] ||
      fail "${p}rf's old f$n.txt was not moved aside"
  done
  for n in 4 5 6 7 8 9; do is "$(copy ${p}rf f$n.txt)" "${p}rf file $n" || fail "${p}rf/f$n.txt was deleted"; done
  is "$(copy ${p}kb f1.txt)" "${p}kb edited here" || fail "${p}kb's edit was not sent"
  [ "$(cat "$(dirname "$(copy ${p}kb f1.txt)")"/f1_conflict_*.txt)" = "${p}kb edited there" ] ||
    fail "${p}kb: the remote's edit was not kept"
  is "$(copy ${p}kl f1.txt)" "${p}kl edited here" || fail "${p}kl's edit was not sent"
done
for n in 1 2 3; do [ ! -e "$(copy xt f$n.txt)" ] || fail "xt/f$n.txt, removed while stopped, stays"; done
is "$(copy xt f4.txt)" "xt edited while stopped" || fail "xt's edit was not sent"
warned tt "de los 11 archivos que el registro conoce en '$tt/TT', 3 ya no están y 1 no son los que se enviaron"
for n in 1 2 3; do is "$(copy tt f$n.txt)" "tt file $n" || fail "tt/f$n.txt was deleted"; done
[ "$(cat "$remote"/TT/f4_conflict_*.txt)" = "tt file 4" ] || fail "tt's old f4.txt was not moved aside"
expected_asides=$(for p in d w p; do
  at=$(dirname "$(copy ${p}rf f1.txt)")
  for n in 1 2 3; do ls "$at"/f${n}_conflict_*.txt; done
  ls "$(dirname "$(copy ${p}kb f1.txt)")"/f1_conflict_*.txt
done; ls "$remote"/TT/f4_conflict_*.txt)
[ "$(asides)" = "$(printf '%s\n' "$expected_asides" | sort)" ] || fail "more was moved aside: $(asides)"
nc_after=$(for p in d w p; do for at in $(cloud ${p}nc); do [ ! -d "$at" ] || find "$at" -type f -printf '%p %s %T@ %i\n'; done; done | sort)
[ "$nc_after" = "$nc_before" ] || fail "the unchanged folders' copies changed: $nc_after"
both=$(for r in $rules; do case $r in p*) (cd "$home/m1" && find "$(name $r)" -type f) ;; esac; done |
  while read -r f; do [ ! -e "$home/m2/$f" ] || echo "$f"; done)
[ -z "$both" ] || fail "on both pool members: $both"
synced "after the second start"
echo "ok: on plain folders a third removed while stopped is mirrored, more than half not; edits go up as edits; a refilled folder is another; keep_both and keep_local; tmpfs stays strict"

# Live: a file and a folder removed while each deletion takes a second.
for p in d w p; do for n in c d; do echo "${p}lv sub $n" > "$(folder ${p}lv)/sub/$n.txt"; done; done
new_sent() {
  for p in d w p; do for n in c d; do is "$(copy ${p}lv sub/$n.txt)" "${p}lv sub $n" || return 1; done; done
  idle $rules
}
wait_until 300 new_sent || fail "the folders' new files were not sent"
: > "$home/deletes.log"
: > "$home/slow"
live=$(lines)
for p in d w p; do rm "$(folder ${p}lv)/f5.txt"; rm -r "$(folder ${p}lv)/sub"; done
live_gone() {
  for p in d w p; do
    [ ! -e "$(copy ${p}lv f5.txt)" ] || return 1
    for at in $(cloud ${p}lv); do [ ! -e "$at/sub" ] || return 1; done
  done
  idle $rules && [ "$(q "SELECT COUNT(*) FROM pending_deletions")" = 0 ]
}
wait_until 600 live_gone || fail "the live removals were not mirrored: $(cat "$home/deletes.log")"
rm "$home/slow"
[ "$(sort "$home/deletes.log" | uniq -d)" = "" ] || fail "copies deleted twice: $(sort "$home/deletes.log" | uniq -d)"
[ "$(grep -c . "$home/deletes.log")" = 15 ] || fail "the deletions: $(sort "$home/deletes.log")"
! since "$live" | grep -q "Failed to deletefile\|Error propagando" || fail "a deletion failed: $(since "$live" | grep "WARN")"
synced "after the live removals"
echo "ok: a live removal of a file and of a folder deletes each copy once"
stop_program TERM

# ---------------------------------------------------------------------------
# Two starts with nothing changed.
before=$(everything)
folders_before=$(q "SELECT rule_id, identity, apart_of FROM sent_folders ORDER BY id")
for start in 3 4; do
  : > "$home/deletes.log"
  at=$(lines)
  start_program
  wait_until 1500 settled_since "$at" || fail "start $start did not settle"
  warns=$(since "$at" | grep " WARN " | grep -v "Red offline\|UPDATE_MANIFEST\|Regla '.mh': de los 11 archivos que el registro conoce en '[^']*', 6 ya no están y 0" || true)
  [ -z "$warns" ] || fail "start $start warned: $warns"
  [ ! -s "$home/deletes.log" ] || fail "start $start deleted: $(cat "$home/deletes.log")"
  [ "$(everything)" = "$before" ] || fail "start $start changed the remotes: $(everything)"
  [ "$(q "SELECT rule_id, identity, apart_of FROM sent_folders ORDER BY id")" = "$folders_before" ] ||
    fail "start $start set folders apart: $(q "SELECT rule_id, identity, apart_of FROM sent_folders ORDER BY id")"
  synced "start $start"
  stop_program TERM
done
echo "ok: starts with nothing changed leave every copy and the record's folders as they were"
echo "ordinary folders test passed"
