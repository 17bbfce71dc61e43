#!/bin/sh
# The real program and rclone's own WebDAV server, which keeps no times and
# lists its own time of writing: how long a run's note says the copy at its
# path may be this rule's. A stand-in rclone fails some uploads before they
# send anything (the single file n1-failpre.txt, the copy of a folder
# Fallo) and holds others after rclone has put them (c1-slowpost.txt, the
# copy of a folder Pila) until a kill -9 ends the program.
#
#   rule  what happens                                       sound outcome
#   nw    a failed upload, and a failed folder copy; another  the other device's copies
#         device then puts same-size files at their paths;   stay, each with the WARN
#         the files removed
#   cw    an upload and a folder copy that landed, cut off   their copies deleted at
#         by kill -9; the files removed while stopped        the next start
set -eu
bin=$1
. "$(dirname "$0")/common.sh"
export VELTRIMAK_LOG=debug
unset APPDATA
data=$home/.config/Veltrimak
dav=$home/dav
mkdir -p "$data" "$dav"
port=$(random_port)
printf '[web]\ntype = webdav\nurl = http://127.0.0.1:%s\nvendor = other\n' "$port" > "$data/rclone.conf"
cp "$data/rclone.conf" "$home/other.conf"

install_rclone_wrapper "case \"\$1\" in
deletefile) echo \"\$2\" >> '$home/deletes.log' ;;
copyto)
  case \"\$2\" in
    *failpre*) exit 1 ;;
    *slowpost*)
      /usr/bin/rclone \"\$@\"; rc=\$?
      sleep 60
      exit \$rc ;;
  esac ;;
copy)
  case \"\$2\" in
    */Fallo) exit 1 ;;
    */Pila)
      /usr/bin/rclone \"\$@\"; rc=\$?
      : > '$home/pila-sent'
      sleep 60
      exit \$rc ;;
  esac ;;
esac"
: > "$home/deletes.log"

. "$(dirname "$0")/sent_record_helpers.sh"
for folder in NW CW; do
  mkdir -p "$home/$folder"
  echo "keep de $folder" > "$home/$folder/keep.txt"
done
save nw Nw "$home/NW" web NW sync keep_local
save cw Cw "$home/CW" web CW sync keep_local
start_server
# other PATH BYTES: another device puts BYTES at web:PATH.
other() {
  printf '%s' "$2" > "$home/other.txt"
  RCLONE_CONFIG=$home/other.conf /usr/bin/rclone copyto "$home/other.txt" "web:$1" ||
    fail "the other device's upload of $1"
}

# ---------------------------------------------------------------------------
# The first start.
start_program
first_copies() { copied_since 1 "$home/NW" && copied_since 1 "$home/CW" && idle nw cw; }
wait_until 600 first_copies || fail "the first copies did not end"

# nw: an upload and a folder copy that rclone ends with an error, having
# sent nothing; their notes stay, with the run's end.
printf 'n1, 11 B ok' > "$home/NW/n1-failpre.txt"
mkdir -p "$home/Fallo"
printf 'f1, 11 B ok' > "$home/Fallo/f1.txt"
printf 'f2, no other copy' > "$home/Fallo/f2.txt"
mv "$home/Fallo" "$home/NW/Fallo"
both_failed() {
  grep -q "Fallo permanente: $home/NW/n1-failpre.txt" "$log" &&
    grep -q "Fallo permanente: $home/NW/Fallo" "$log" && idle nw
}
wait_until 600 both_failed || fail "the uploads of nw did not fail"
ended=$(q "SELECT COUNT(*) FROM sent_notes WHERE rule_id = 'nw' AND ended_at IS NOT NULL")
[ "$ended" = 3 ] || fail "nw's notes with their run's end: $(q "SELECT local_path, noted_at, ended_at FROM sent_notes")"
# WebDAV gives its times to the second: the other device writes in a later one.
sleep 1.5
other NW/n1-failpre.txt 'other: 11 B'
other NW/Fallo/f1.txt 'other: 11 B'
# What rclone lists there is the server's time of writing, after the run's end.
listed=$(RCLONE_CONFIG=$home/other.conf /usr/bin/rclone lsjson web:NW/n1-failpre.txt --no-mimetype)
case $listed in *'"Size":11,'*) ;; *) fail "the other device's copy as listed: $listed" ;; esac
removed=$(lines)
rm "$home/NW/n1-failpre.txt"
rm -r "$home/NW/Fallo"
kept_with_warn() {
  tail -n +"$removed" "$log" |
    grep -q "WARN .*La copia remota web:NW/$1 no es la que se envió desde aquí"
}
nw_settled() {
  kept_with_warn n1-failpre.txt && kept_with_warn Fallo/f1.txt && idle nw &&
    [ "$(q "SELECT COUNT(*) FROM pending_deletions WHERE rule_id = 'nw'")" = 0 ]
}
wait_until 600 nw_settled || fail "nw's removals: $(tail -n +"$removed" "$log" | grep -i 'elimina\|copia remota')"
is "$dav/NW/n1-failpre.txt" 'other: 11 B' || fail "the other device's NW/n1-failpre.txt went"
is "$dav/NW/Fallo/f1.txt" 'other: 11 B' || fail "the other device's NW/Fallo/f1.txt went"
! deleted web:NW/n1-failpre.txt && ! deleted web:NW/Fallo/f1.txt ||
  fail "the other device's copies were deleted: $(cat "$home/deletes.log")"
[ "$(q "SELECT COUNT(*) FROM sent_notes WHERE rule_id = 'nw'")" = 0 ] ||
  fail "nw's notes stay: $(q "SELECT local_path FROM sent_notes WHERE rule_id = 'nw'")"
echo "ok: another device's same-size copies written after a failed run's end stay, with the WARN"

# cw: an upload and a folder copy that landed, cut off by kill -9 before
# their end was recorded.
printf 'c1, landed' > "$home/CW/c1-slowpost.txt"
mkdir -p "$home/Pila"
printf 'p1, landed' > "$home/Pila/p1.txt"
mv "$home/Pila" "$home/CW/Pila"
landed() { [ -f "$dav/CW/c1-slowpost.txt" ] && [ -e "$home/pila-sent" ]; }
wait_until 600 landed || fail "the uploads of cw did not land: $(ls -R "$dav/CW")"
[ "$(q "SELECT COUNT(*) FROM sent_notes WHERE rule_id = 'cw' AND ended_at IS NULL")" = 2 ] ||
  fail "cw's notes in flight: $(q "SELECT local_path, ended_at FROM sent_notes")"
stop_program KILL

# ---------------------------------------------------------------------------
# While the program is stopped.
rm "$home/CW/c1-slowpost.txt"
rm -r "$home/CW/Pila"
sleep 1.5

# ---------------------------------------------------------------------------
# The second start.
restart=$(lines)
start_program
cw_settled() {
  deleted web:CW/c1-slowpost.txt && deleted web:CW/Pila/p1.txt && idle cw &&
    [ "$(q "SELECT COUNT(*) FROM pending_deletions")" = 0 ]
}
wait_until 600 cw_settled || fail "the second start: $(cat "$home/deletes.log"), $(q "SELECT * FROM pending_deletions")"
[ ! -e "$dav/CW/c1-slowpost.txt" ] && [ ! -e "$dav/CW/Pila/p1.txt" ] || fail "cw's copies stay: $(ls -R "$dav/CW")"
is "$dav/CW/keep.txt" "keep de CW" || fail "CW/keep.txt went"
[ "$(q "SELECT COUNT(*) FROM sent_notes WHERE rule_id = 'cw'")" = 0 ] || fail "cw's notes stay"
! tail -n +"$restart" "$log" | grep -q "no es la que se envió desde aquí" ||
  fail "a copy that landed before the crash was kept"
echo "ok: copies that landed before a kill -9 cut off their runs are deleted once their files go"

stop_program TERM
echo "run end test passed"
