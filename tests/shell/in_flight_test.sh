#!/bin/sh
# The real program and Debian's rclone (a local remote, rclone's own WebDAV
# server, which keeps no times), across a kill -9 and a second start: what
# is in flight when a file goes. A stand-in rclone holds the uploads of some
# names: slowpost* sleeps after rclone has put the file, slowpre* before it
# starts, slowread* reads the file first and sends what it read 5 s later
# (as a slow upload keeps reading a removed file), and the copy of a folder
# Lote sleeps after rclone has sent it.
#
#   rule  what happens                                      sound outcome
#   cr    two uploads landed, kill -9 before their end was   both copies deleted at
#         recorded; one file removed during its upload, the  the next start
#         other while stopped
#   wd    an upload to WebDAV cut off before it sent         the other device's same-size
#         anything; another device's same-size file there;   copy stays, one WARN
#         the file removed while stopped
#   nv    a removal during the upload of a newer version;    deleted once the run ends;
#         the same when that upload fails                    the older copy deleted too
#   rmr   rm -r of a folder during its folder copy           nothing left at the remote
#   sz    a same-size edit while stopped, after a first      sent to the size-only remote
#         copy into a folder that already held the file
set -eu
bin=$1
. "$(dirname "$0")/common.sh"
export VELTRIMAK_LOG=debug
unset APPDATA
data=$home/.config/Veltrimak
remote=$home/remote
dav=$home/dav
mkdir -p "$data" "$remote" "$dav"
port=$(random_port)
alias_remote dest "$remote"
printf '[web]\ntype = webdav\nurl = http://127.0.0.1:%s\nvendor = other\n\n' "$port" >> "$data/rclone.conf"
printf '[web]\ntype = webdav\nurl = http://127.0.0.1:%s\nvendor = other\n' "$port" > "$home/other.conf"

install_rclone_wrapper "case \"\$1\" in
deletefile) echo \"\$2\" >> '$home/deletes.log' ;;
copyto)
  case \"\$2\" in
    *slowpost*)
      /usr/bin/rclone \"\$@\"; rc=\$?
      sleep 20
      exit \$rc ;;
    *slowpre*)
      sleep 20
      [ ! -e '$home/killed' ] || exit 1 ;;
    *slowread*)
      cp \"\$2\" '$home/read-by-rclone' || exit 1
      sleep 5
      case \"\$2\" in *slowreadfail*) exit 1 ;; esac
      local=\$2
      shift 2
      set -- copyto '$home/read-by-rclone' \"\$@\"
      /usr/bin/rclone \"\$@\"; rc=\$?
      echo \"\$local\" >> '$home/read.log'
      exit \$rc ;;
  esac ;;
copy)
  case \"\$2\" in
    */Lote)
      /usr/bin/rclone \"\$@\"; rc=\$?
      : > '$home/lote-sent'
      sleep 5
      exit \$rc ;;
  esac ;;
esac"
: > "$home/deletes.log"
: > "$home/read.log"

. "$(dirname "$0")/sent_record_helpers.sh"
# rule ID FOLDER REMOTE REMOTE-FOLDER
rule() {
  printf '{"rule":{"id":"%s","name":"%s","source_path":"%s","targets":[{"id":"t-%s",' "$1" "$1" "$2" "$1"
  printf '"remote_name":"%s","remote_path":"%s","protocol":"alias","display_name":"%s"}],' "$3" "$4" "$3"
  printf '"sync_mode":"realtime","strategy":"sync","filter_preset":"none","custom_excludes":[],'
  printf '"encryption_enabled":false,"enabled":true,"conflict_strategy":"keep_local"}}'
}
record_of() {  # rule: its entries and notes left
  q "SELECT COUNT(*) FROM sent_files WHERE rule_id = '$1' AND local_path NOT LIKE '%keep.txt'"
  q "SELECT COUNT(*) FROM sent_notes WHERE rule_id = '$1'"
}

for folder in CR WD NV RM SZ; do
  mkdir -p "$home/$folder"
  echo "keep de $folder" > "$home/$folder/keep.txt"
done
save cr "$home/CR" dest CR
save wd "$home/WD" web WD
echo "v1 de nv1" > "$home/NV/nv1-slowread.txt"
echo "v1 de nv2" > "$home/NV/nv2-slowreadfail.txt"
save nv "$home/NV" dest NV
save rmr "$home/RM" dest RM
# sz: the WebDAV server already holds a same-size same.txt of other bytes.
mkdir -p "$dav/SZ"
printf 'otr-bbbb' > "$dav/SZ/same.txt"
printf 'uno-aaaa' > "$home/SZ/same.txt"
touch -d '2024-05-01 10:00:00' "$home/SZ/same.txt"
save sz "$home/SZ" web SZ
start_server

# ---------------------------------------------------------------------------
# The first start.
start_program
first_copies() {
  for folder in CR WD NV RM SZ; do copied_since 1 "$home/$folder" || return 1; done
  idle cr wd nv rmr sz
}
wait_until 900 first_copies || fail "the first copies did not end"
is "$dav/SZ/same.txt" otr-bbbb || fail "the first copy overwrote the same-size SZ/same.txt"
[ "$(q "SELECT kind FROM sent_notes WHERE rule_id = 'sz'")" = found ] ||
  fail "SZ/same.txt is not noted as found: $(q "SELECT local_path, kind FROM sent_notes")"
[ "$(q "SELECT COUNT(*) FROM sent_files WHERE rule_id = 'sz' AND local_path LIKE '%same.txt'")" = 0 ] ||
  fail "SZ/same.txt, left by rclone on a size-only remote, is recorded as sent"

# nv: a newer version of each file, removed while rclone sends what it read;
# nv2's upload then fails.
printf 'v2 de nv2, más larga' > "$home/NV/nv2-slowreadfail.txt"
wait_until 300 grep -q "Worker procesando: $home/NV/nv2-slowreadfail.txt" "$log" || fail "nv2 was not taken"
sleep 1
rm "$home/NV/nv2-slowreadfail.txt"
printf 'v2 de nv1, más larga' > "$home/NV/nv1-slowread.txt"
wait_until 300 grep -q "Worker procesando: $home/NV/nv1-slowread.txt" "$log" || fail "nv1 was not taken"
sleep 1
rm "$home/NV/nv1-slowread.txt"
nv_done() {
  grep -qx "$home/NV/nv1-slowread.txt" "$home/read.log" && idle nv &&
    [ ! -e "$remote/NV/nv1-slowread.txt" ] && [ ! -e "$remote/NV/nv2-slowreadfail.txt" ] &&
    [ "$(q "SELECT COUNT(*) FROM pending_deletions WHERE rule_id = 'nv'")" = 0 ]
}
wait_until 600 nv_done || fail "nv: $(ls "$remote/NV"), $(cat "$home/deletes.log"), $(q "SELECT * FROM pending_deletions")"
[ "$(record_of nv | tr '\n' ' ')" = "0 0 " ] || fail "nv's record keeps: $(record_of nv | tr '\n' ' ')"
echo "ok: a removal during the upload of a newer version deletes it once the run ends, and the older copy when the run fails"

# rmr: a folder moved in, removed whole while its copy runs.
mkdir -p "$home/Lote"
i=1
while [ "$i" -le 30 ]; do echo "foto $i" > "$home/Lote/f$i.jpg"; i=$((i + 1)); done
mkdir -p "$home/Lote/Sub"
echo dentro > "$home/Lote/Sub/d.txt"
mv "$home/Lote" "$home/RM/Lote"
wait_until 300 test -e "$home/lote-sent" || fail "the copy of Lote did not send it"
[ "$(find "$remote/RM/Lote" -type f | wc -l)" = 31 ] || fail "Lote at the remote: $(find "$remote/RM/Lote" -type f | wc -l) files"
rm -r "$home/RM/Lote"
rmr_done() { idle rmr && [ ! -e "$remote/RM/Lote" ] && [ "$(q "SELECT COUNT(*) FROM pending_deletions WHERE rule_id = 'rmr'")" = 0 ]; }
wait_until 600 rmr_done || fail "left at the remote: $(find "$remote/RM/Lote" -type f | wc -l) files"
is "$remote/RM/keep.txt" "keep de RM" || fail "RM/keep.txt went"
echo "ok: a folder removed during its folder copy leaves nothing at the remote"

# cr, wd: uploads in flight when the program is killed.
printf 'other device: 16' > "$home/other.txt"
RCLONE_CONFIG=$home/other.conf /usr/bin/rclone copyto "$home/other.txt" web:WD/slowpre-x.txt ||
  fail "the other device's upload"
sleep 1.5
printf 'from this one 16' > "$home/WD/slowpre-x.txt"
printf 'cr a, sent' > "$home/CR/slowpost-a.txt"
printf 'cr b, sent too' > "$home/CR/slowpost-b.txt"
in_flight() {
  [ -f "$remote/CR/slowpost-a.txt" ] && [ -f "$remote/CR/slowpost-b.txt" ] &&
    grep -q "Worker procesando: $home/WD/slowpre-x.txt" "$log"
}
wait_until 300 in_flight || fail "the uploads of cr and wd did not start"
rm "$home/CR/slowpost-a.txt"
waiting() { [ "$(q "SELECT COUNT(*) FROM pending_deletions WHERE rule_id = 'cr' AND waits_for IS NOT NULL")" = 1 ]; }
wait_until 300 waiting || fail "the removal of slowpost-a.txt does not wait for its upload: $(q "SELECT * FROM pending_deletions")"
[ -f "$remote/CR/slowpost-a.txt" ] || fail "slowpost-a.txt was deleted while its upload ran"
stop_program KILL
: > "$home/killed"

# ---------------------------------------------------------------------------
# While the program is stopped.
rm "$home/CR/slowpost-b.txt" "$home/WD/slowpre-x.txt"
printf 'dos-cccc' > "$home/SZ/same.txt"

# ---------------------------------------------------------------------------
# The second start.
restart=$(lines)
start_program
settled() {
  deleted dest:CR/slowpost-a.txt && deleted dest:CR/slowpost-b.txt && is "$dav/SZ/same.txt" dos-cccc &&
    idle cr wd sz && [ "$(q "SELECT COUNT(*) FROM pending_deletions")" = 0 ]
}
wait_until 900 settled || fail "the second start: $(cat "$home/deletes.log"), $(ls "$remote/CR"), $(cat "$dav/SZ/same.txt"), $(q "SELECT * FROM pending_deletions")"
[ ! -e "$remote/CR/slowpost-a.txt" ] && [ ! -e "$remote/CR/slowpost-b.txt" ] || fail "cr's copies stay: $(ls "$remote/CR")"
is "$remote/CR/keep.txt" "keep de CR" || fail "CR/keep.txt went"
[ "$(record_of cr | tr '\n' ' ')" = "0 0 " ] || fail "cr's record keeps: $(record_of cr | tr '\n' ' ')"
echo "ok: uploads that landed before a kill -9 cut off their record are deleted once their files go"
wd_kept() { tail -n +"$restart" "$log" | grep -q "WARN .*La copia remota web:WD/slowpre-x.txt no es la que se envió desde aquí"; }
wait_until 300 wd_kept || fail "no WARN for the other device's WD/slowpre-x.txt: $(tail -n +"$restart" "$log" | grep 'slowpre-x')"
is "$dav/WD/slowpre-x.txt" 'other device: 16' || fail "the other device's WD/slowpre-x.txt: $(cat "$dav/WD/slowpre-x.txt" 2>&1)"
! deleted web:WD/slowpre-x.txt || fail "the other device's copy was deleted"
[ "$(record_of wd | tr '\n' ' ')" = "0 0 " ] || fail "wd's record keeps: $(record_of wd | tr '\n' ' ')"
echo "ok: a crashed upload that never landed keeps another device's same-size copy, and says so"
[ "$(q "SELECT COUNT(*) FROM sent_files WHERE rule_id = 'sz' AND local_path LIKE '%same.txt'")" = 1 ] &&
  [ "$(q "SELECT COUNT(*) FROM sent_notes WHERE rule_id = 'sz'")" = 0 ] || fail "sz's record after the edit"
status=$(invoke get_app_status 2>/dev/null)
case $status in '{"all_synced":true,'*'"recent_errors":0,'*) ;; *) fail "status: $status" ;; esac
echo "ok: a same-size edit made while stopped reaches the size-only remote it was found at"

stop_program TERM
echo "in flight test passed"
