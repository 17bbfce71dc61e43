#!/bin/sh
# The real program and Debian's rclone (local and alias remotes, rclone's own
# WebDAV server, which keeps no times): what the program deletes and
# overwrites at the remote is what the record says each rule sent, across
# two starts of one program. One rule (or pair) per case, each with its own
# folders; what each case does while the program runs, while it is stopped
# and what the second start must leave is in the table below.
#
#   rule      what happens                                     sound outcome
#   cam       the rule's folder, a tmpfs "card", another card   nothing deleted or
#             mounted there while stopped (its files sent by a  overwritten, one WARN
#             folder copy and on their own)                     naming both cards
#   link      the rule's folder, a link, re-pointed at another  nothing deleted; the
#             card while stopped, and back while running        other card's copies moved
#                                                               aside, never overwritten
#   v         files never sent (server down: a folder copy and  the other device's copies
#             single uploads) removed, live and while stopped;  stay; a removal waits
#             another device's copies there                     only for a run that may send
#   p, t      the rule's folder or target changed while         nothing deleted; old copies
#             stopped, a file removed                           stay
#   d-a, d-b  a rule deleted, a new one on a used cloud folder  its copy of x.txt stays
#   n, nsub   nested rules (sync and copy), a removal while     only the sync rule's copy
#             stopped                                           goes
#   s1, s2    two rules on one folder (WebDAV), a same-size     both cloud folders get it
#             edit while stopped
#   k1, k2    two keep_both rules on one folder, another        both versions kept in k2
#             device's edit in the second cloud folder
#   c         cp -p of an older same-size copy; a future time   the old text arrives; the
#                                                               future file is sent once
#   q         a pool whose first member refuses connections     the other member takes the
#                                                               files at once
#   l12       files replaced by a link, a FIFO, a folder by a   their copies go; nothing
#             link, while stopped and live                      behind a link is sent
#   old       an earlier version's history and stored           the seed, its WARN counts;
#             deletions                                         only the backed deletion runs
#   m         a live removal, a folder removed and renamed,     their copies go
#             removals while stopped (of files a folder copy
#             and a single upload sent), deletions cut off by
#             the shutdown
#   u         a file removed while its upload runs; the same    deleted once the upload
#             cut off by the shutdown                           ends; dropped unrun when not
#   kb, au    keep_both / ask_user: deletions of copies changed deletions not run, a WARN;
#             elsewhere, uploads over copies changed elsewhere  both kept / remote kept
#             (after a folder copy and after a single upload)
#   r         a listed file removed before rclone reads it      not recorded; its removal
#                                                               deletes nothing
#   z         a same-size file of another origin on WebDAV      not recorded as sent
#   cs        a copy rule switched to sync after removals       nothing deleted for them
set -eu
bin=$1
. "$(dirname "$0")/common.sh"
bridge=127.0.0.1:$(random_port)
export VELTRIMAK_TEST_BRIDGE=$bridge VELTRIMAK_LOG=debug
unset APPDATA
data=$home/.config/Veltrimak
remote=$home/remote
dav=$home/dav
dav2=$home/dav2
mkdir -p "$data" "$remote" "$dav" "$dav2"
port=$(random_port)
port2=$(random_port)
while [ "$port2" = "$port" ]; do port2=$(random_port); done

alias_remote dest "$remote"
for name in rA rB rC okq; do alias_remote "$name" "$home/$name"; done
printf '[web]\ntype = webdav\nurl = http://127.0.0.1:%s\nvendor = other\n\n' "$port" >> "$data/rclone.conf"
printf '[wv]\ntype = webdav\nurl = http://127.0.0.1:%s\nvendor = other\n\n' "$port2" >> "$data/rclone.conf"
# Nothing listens on the discard port: every connection is refused.
printf '[deadq]\ntype = webdav\nurl = http://127.0.0.1:9/dav\nvendor = other\n\n' >> "$data/rclone.conf"
# Another device, writing to the WebDAV servers through them.
printf '[web]\ntype = webdav\nurl = http://127.0.0.1:%s\nvendor = other\n\n' "$port" > "$home/other.conf"
printf '[wv]\ntype = webdav\nurl = http://127.0.0.1:%s\nvendor = other\n' "$port2" >> "$home/other.conf"
other_put() {  # text remote:path
  printf '%s' "$1" > "$home/other.txt"
  RCLONE_CONFIG=$home/other.conf /usr/bin/rclone copyto "$home/other.txt" "$2" ||
    fail "the other device's upload to $2"
}
# Another device's edit of a copy on a local remote: its time a little ahead,
# later than any upload of this run.
other_edit() {  # text file
  mkdir -p "$(dirname "$2")"
  printf '%s' "$1" > "$2"
  touch -d "@$(($(date +%s) + 5))" "$2"
}

# cam: two tmpfs "cards" mounted in turn at the rule's folder, each known by
# the mount's source.
cam=$home/Cam
slot=$home/slot
mkdir -p "$cam" "$slot"
if ! mount -t tmpfs -o size=16m cardA "$cam" 2> "$home/mount.err"; then
  echo "skipped: cannot mount a tmpfs on $cam: $(cat "$home/mount.err")"
  exit 77
fi
# insert_card NAME FOLDER: the card in the rule's folder swapped for card
# NAME holding what FOLDER holds, at once, as a card reader would.
insert_card() {
  mount -t tmpfs -o size=16m "$1" "$slot" || fail "card $1 not made"
  cp -a "$2/." "$slot/"
  umount -l "$cam" || fail "the card at $cam not taken out"
  mount --move "$slot" "$cam" || fail "card $1 not put in"
}

# Every deletion noted in deletes.log (2 s each while $home/slow exists); the
# upload of a file named slowpost* ends 5 s after rclone has sent it, that of
# one named slowpre* starts 8 s late; the folder copies of R lose R/gone.txt
# after the walk listed it, before rclone reads it.
# wv's server, started and stopped apart from web's; ended on the way out too.
wv_server=
trap > "$home/exit.trap"
common_exit=$(sed -n "s/^trap -- '\(.*\)' EXIT\$/\1/p" "$home/exit.trap")
[ -n "$common_exit" ] || fail "no EXIT trap from common.sh"
trap '[ -z "$wv_server" ] || kill $wv_server 2>/dev/null || true; umount -l "$cam" 2>/dev/null || true; '"$common_exit" EXIT
start_wv() {
  RCLONE_CONFIG=$home/server.conf /usr/bin/rclone serve webdav "$dav2" --addr "127.0.0.1:$port2" \
    >> "$home/server2.log" 2>&1 &
  wv_server=$!
  wv_answers() { curl -s -o /dev/null "http://127.0.0.1:$port2/"; }
  wait_until 100 wv_answers || fail "wv's server did not start"
}

install_rclone_wrapper "case \"\$1\" in
deletefile)
  echo \"\$2\" >> '$home/deletes.log'
  [ ! -e '$home/slow' ] || sleep 2 ;;
copyto)
  case \"\$2\" in
    *slowpost*) /usr/bin/rclone \"\$@\"; rc=\$?; sleep 5; exit \$rc ;;
    *slowpre*) sleep 8 ;;
  esac ;;
copy)
  [ \"\$2\" != '$home/R' ] || rm -f '$home/R/gone.txt' ;;
esac"
: > "$home/deletes.log"

. "$(dirname "$0")/sent_record_helpers.sh"
token=
# call NAME ARGS: the running program's answer, as the page gets it.
call() {
  curl -sS --max-time 60 -H "Authorization: Bearer $token" -H 'Content-Type: application/json' \
    --data "{\"cmd\":\"$1\",\"args\":$2}" "http://$bridge/ipc/invoke" || echo "curl failed"
}
save_live() {
  reply=$(call save_sync_rule "$(rule "$@")")
  [ "$reply" = '{"ok":true,"value":null}' ] || fail "saving rule $1: $reply"
}
recorded() {  # rule local-path
  q "SELECT COUNT(*) FROM sent_files WHERE rule_id = '$1' AND local_path = '$2'"
}
conflict_copy() { find "$1" -name "$2_conflict_*" | head -n 1; }

# ---------------------------------------------------------------------------
# Before the first start.
# link: two cards, each its own folder, reached through the link Card.
for card in A B; do mkdir -p "$home/card$card/DCIM/100CAM"; done
i=1
while [ "$i" -le 10 ]; do
  head -c 20000 /dev/urandom > "$home/cardA/DCIM/100CAM/IMG_000$i.JPG"
  [ "$i" -gt 4 ] || head -c 20000 /dev/urandom > "$home/cardB/DCIM/100CAM/IMG_000$i.JPG"
  i=$((i + 1))
done
mv "$home/cardA/DCIM/100CAM/IMG_00010.JPG" "$home/cardA/DCIM/100CAM/IMG_0010.JPG"
echo "Tarjeta A" > "$home/cardA/LABEL.txt"
echo "Tarjeta B" > "$home/cardB/LABEL.txt"
# Card B's files are a minute older than card A's: a file of the same size and
# modification time at the same path is taken for the very file sent before,
# and two written within one clock tick of each other would be.
find "$home/cardB" -type f -exec touch -d "@$(($(date +%s) - 60))" {} +
cp -a "$home/cardA" "$home/versionsA"
cp -a "$home/cardB" "$home/versionsB"
ln -s "$home/cardA" "$home/Card"
save link LINK "$home/Card" dest Card sync keep_local

# cam: card A (IMG_0001..0010 and LABEL.txt); card B has IMG_0001..0004 with
# other bytes and its own LABEL.txt.
mkdir -p "$cam/DCIM/100CAM" "$home/camB/DCIM/100CAM"
for n in 01 02 03 04 05 06 07 08 09 10; do
  head -c 20000 /dev/urandom > "$cam/DCIM/100CAM/IMG_00$n.JPG"
done
for n in 01 02 03 04; do head -c 20000 /dev/urandom > "$home/camB/DCIM/100CAM/IMG_00$n.JPG"; done
echo "Tarjeta A de la cámara" > "$cam/LABEL.txt"
echo "Tarjeta B" > "$home/camB/LABEL.txt"
find "$home/camB" -type f -exec touch -d "@$(($(date +%s) - 60))" {} +
save cam CAM "$cam" dest Cam sync keep_local

# v: a sync rule to the WebDAV server that is down at the first start; its
# first folder copy carries v0.txt, which never arrives.
mkdir -p "$home/V"
echo "v0 de aquí" > "$home/V/v0.txt"
save v V "$home/V" wv V sync keep_local

# p, t: a folder and a target that change while the program is stopped.
mkdir -p "$home/P/Work" "$home/T"
echo "g de P" > "$home/P/g.txt"
echo "g de Work" > "$home/P/Work/g.txt"
save p P "$home/P" rA P sync keep_local
echo "x de T" > "$home/T/x.txt"
echo "y de T" > "$home/T/y.txt"
save t T "$home/T" rA T sync keep_local

# d-a: a rule deleted while stopped; d-b takes its folder to a cloud folder
# that already holds another x.txt.
mkdir -p "$home/D" "$home/rB/D"
echo "x de D" > "$home/D/x.txt"
echo "y de D" > "$home/D/y.txt"
echo "x de otro equipo" > "$home/rB/D/x.txt"
save d-a DA "$home/D" rA D sync keep_local

# n, nsub: nested rules.
mkdir -p "$home/N/sub"
echo "n" > "$home/N/n.txt"
echo "s1" > "$home/N/sub/s1.txt"
echo "s2" > "$home/N/sub/s2.txt"
save n N "$home/N" rA N sync keep_local
save nsub Nsub "$home/N/sub" rB sub copy keep_local

# s1, s2: one folder, two cloud folders of the WebDAV remote; k1, k2: the same
# with keep_both on the local remote.
mkdir -p "$home/S" "$home/K"
printf 'uno-aaaa' > "$home/S/same.txt"
echo "k de aquí" > "$home/K/k.txt"
save s1 S1 "$home/S" web S1 copy keep_local
save s2 S2 "$home/S" web S2 copy keep_local
save k1 K1 "$home/K" dest K1 copy keep_both
save k2 K2 "$home/K" dest K2 copy keep_both

# c: a file put back with cp -p while stopped, and one whose time is ahead.
mkdir -p "$home/C"
printf 'version-1' > "$home/C/c.txt"
touch -d '2024-03-01 10:00:00' "$home/C/c.txt"
cp -p "$home/C/c.txt" "$home/c-v1.txt"
echo "del futuro" > "$home/C/future.txt"
touch -d "@$(($(date +%s) + 86400))" "$home/C/future.txt"
save c C "$home/C" web C sync keep_local

# q: a pool whose first member refuses every connection.
pool=$(make_pool Q deadq okq) || fail "pool Q not made"
mkdir -p "$home/Q"
for n in 1 2 3; do echo "q$n" > "$home/Q/q$n.txt"; done
save q Q "$home/Q" Q /Q sync keep_local "$pool"

# l12: files that become a link, a FIFO, a folder that becomes a link; the
# files left as they were are no fewer than those, so the folder still looks
# like the one that sent them.
mkdir -p "$home/L12/Swap" "$home/outdir"
for name in cambia keep fifo vivo otro; do echo "$name" > "$home/L12/$name.txt"; done
echo "s" > "$home/L12/Swap/s.txt"
echo "fuera" > "$home/outside.txt"
echo "fuera" > "$home/outdir/fuera.txt"
save l12 L12 "$home/L12" dest L12 sync keep_local

# m: the roads by which a removed file's copy goes.
mkdir -p "$home/M/Sub1" "$home/M/Sub2"
# The files that stay (resto*) outnumber those removed while it is stopped:
# the folder still looks like the one that sent them.
for name in m1 m2 x1 x2 x3 x4 resto1 resto2 resto3; do echo "$name" > "$home/M/$name.txt"; done
echo a > "$home/M/Sub1/a.txt"
echo b > "$home/M/Sub1/b.txt"
echo c > "$home/M/Sub2/c.txt"
save m M "$home/M" dest M sync keep_local

# u: removals while the upload runs.
mkdir -p "$home/U"
save u U "$home/U" dest U sync keep_local

# kb, au: copies changed elsewhere.
for folder in KB AU; do
  mkdir -p "$home/$folder"
  for name in f g p; do printf '%s-local' "$name" > "$home/$folder/$name.txt"; done
done
save kb KB "$home/KB" dest KB sync keep_both
save au AU "$home/AU" dest AU sync ask_user

# r: a file gone between the walk and rclone's read, another device's copy
# of it at the remote.
mkdir -p "$home/R" "$remote/R"
echo r1 > "$home/R/r1.txt"
echo "gone de aquí" > "$home/R/gone.txt"
echo "gone de otro equipo, más largo" > "$remote/R/gone.txt"
save r R "$home/R" dest R sync keep_local

# z: the WebDAV remote already holds a same-size z.txt of another origin.
mkdir -p "$home/Z" "$dav/Z"
printf 'zeta-local' > "$home/Z/z.txt"
printf 'zeta-otro!' > "$dav/Z/z.txt"
echo z2 > "$home/Z/z2.txt"
save z Z "$home/Z" web Z sync keep_local

# cs: a copy rule, switched to sync later.
mkdir -p "$home/CS"
for name in a b c; do echo "$name" > "$home/CS/$name.txt"; done
save cs CS "$home/CS" dest CS copy keep_local

# old: what an earlier version left: completed single-file uploads of a, b,
# d and e, an index of a to f, and stored deletions of e and g. d, e and f
# were removed while it was stopped; c, d, f and g are at the remote too.
mkdir -p "$home/Old" "$remote/Old"
for name in a b c d e f g; do
  echo "$name antiguo" > "$home/Old/$name.txt"
  cp -p "$home/Old/$name.txt" "$remote/Old/$name.txt"
done
save old Antigua "$home/Old" dest Old sync keep_local
for name in a b d e; do
  path=$home/Old/$name.txt
  q "INSERT INTO task_queue (id, rule_id, local_path, target_remote, target_path, status, created_at, completed_at)
     VALUES ('old-$name', 'old', '$path', 'dest', 'Old/$name.txt', 'completed', datetime('now', '-1 hour'), datetime('now', '-1 hour'))"
  q "INSERT INTO transfer_history (task_id, filename, local_path, target_name, status, size_bytes, timestamp)
     VALUES ('old-$name', '$name.txt', '$path', 'dest', 'completed', $(stat -c %s "$path"), datetime('now', '-1 hour'))"
done
for name in a b c d e f; do
  q "INSERT INTO file_index (filename, full_path, extension, size_bytes, rule_id) VALUES ('$name.txt', '$home/Old/$name.txt', 'txt', 10, 'old')"
done
for name in e g; do
  q "INSERT INTO pending_deletions (rule_id, local_path, remote_spec) VALUES ('old', '$home/Old/$name.txt', 'dest:Old/$name.txt')"
done
rm "$home/Old/d.txt" "$home/Old/e.txt" "$home/Old/f.txt" "$home/Old/g.txt"
q "DELETE FROM app_settings WHERE key = 'sent_record_seeded'"
q "INSERT OR REPLACE INTO app_settings (key, value) VALUES ('max_workers', '1')"

# ---------------------------------------------------------------------------
# The first start: the WebDAV server of wv is down.
start_server
start_program
token=$(cat "$data/test-bridge-token")

# old: the seed and its WARN lines, once each; only e's stored deletion runs.
[ "$(grep -c "WARN .*Regla 'Antigua': 2 archivos se quitaron de '$home/Old' antes de que el programa guardara lo que envía; no se eliminan en la nube y sus copias se conservan" "$log")" = 1 ] ||
  fail "no single WARN for the two files removed before the record: $(grep 'se quitaron' "$log")"
[ "$(grep -c "WARN .*1 eliminaciones guardadas por una versión anterior se descartan" "$log")" = 1 ] ||
  fail "no single WARN for the stored deletion dropped: $(grep 'se descartan' "$log")"
grep -q "Registro de lo enviado iniciado: 3 archivos del historial" "$log" ||
  fail "the seed: $(grep 'Registro de lo enviado' "$log")"
old_done() { deleted dest:Old/e.txt && [ ! -e "$remote/Old/e.txt" ] && [ "$(q "SELECT COUNT(*) FROM pending_deletions WHERE rule_id = 'old'")" = 0 ]; }
wait_until 300 old_done || fail "the backed stored deletion of e.txt: $(ls "$remote/Old"), $(cat "$home/deletes.log")"
for name in c d f g; do [ -f "$remote/Old/$name.txt" ] || fail "the copy of $name.txt was deleted"; done
! deleted dest:Old/g.txt || fail "the stored deletion the record does not back ran"
echo "ok: an earlier version's history seeds the record; only the deletion it backs runs"

# Every rule's first copy.
first_copies() {
  for folder in Cam Card P T D N N/sub S K C L12 M KB AU R Z CS Old; do
    copied_since 1 "$home/$folder" || return 1
  done
  idle cam link p t d-a n nsub s1 s2 k1 k2 c l12 m kb au r z cs old
}
wait_until 1800 first_copies || fail "the first copies did not end: $(q "SELECT rule_id, local_path, status FROM task_queue WHERE status <> 'completed'")"
for name in a b; do [ "$(recorded old "$home/Old/$name.txt")" = 1 ] || fail "old/$name.txt is not recorded"; done

# cam: one more picture on card A, sent on its own; card A as it is now kept
# aside to be put back later.
head -c 20000 /dev/urandom > "$cam/DCIM/100CAM/IMG_0011.JPG"
cam_single() { cmp -s "$cam/DCIM/100CAM/IMG_0011.JPG" "$remote/Cam/DCIM/100CAM/IMG_0011.JPG" && idle cam; }
wait_until 300 cam_single || fail "IMG_0011.JPG was not sent"
[ "$(recorded cam "$cam/DCIM/100CAM/IMG_0011.JPG")" = 1 ] || fail "IMG_0011.JPG is not recorded"
cp -a "$cam" "$home/camA"

# q: the member that answers has the files within seconds of the start.
on_okq() { for n in 1 2 3; do is "$home/okq/Q/q$n.txt" "q$n" || return 1; done; idle q; }
wait_until 600 on_okq || fail "the pool's files did not reach okq: $(ls -R "$home/okq" 2>&1), $(q "SELECT local_path, target_remote, status, last_error FROM task_queue WHERE rule_id = 'q'")"
# The copy's history rows, and its line, name the member the files went to.
copy_id=$(q "SELECT id FROM task_queue WHERE rule_id = 'q' AND local_path = '$home/Q'")
[ "$(q "SELECT DISTINCT target_name || ' ' || status FROM transfer_history WHERE task_id = '$copy_id'")" = "okq completed" ] ||
  fail "the pool copy's history: $(q "SELECT target_name, status, error_message FROM transfer_history WHERE task_id = '$copy_id'")"
grep -q "✓ Transferencia completada: $home/Q → okq:/Q" "$log" ||
  fail "the pool copy's line: $(grep "Transferencia completada: $home/Q " "$log")"
[ "$(q "SELECT COUNT(*) FROM sent_files WHERE rule_id = 'q' AND remote = 'okq'")" = 3 ] ||
  fail "Q's entries: $(q "SELECT local_path, remote FROM sent_files WHERE rule_id = 'q'")"
echo "ok: a pool whose first member refuses connections sends everything to the other at once"

# r: gone.txt is not recorded, and the other device's copy stays.
[ ! -e "$home/R/gone.txt" ] || fail "the wrapper did not remove R/gone.txt"
[ "$(recorded r "$home/R/gone.txt")" = 0 ] || fail "R/gone.txt, gone before rclone read it, is recorded"
[ "$(recorded r "$home/R/r1.txt")" = 1 ] || fail "R/r1.txt is not recorded"
# z: the same-size copy of another origin is not taken as sent.
[ "$(recorded z "$home/Z/z.txt")" = 0 ] || fail "Z/z.txt, left by rclone on a size-only remote, is recorded"
[ "$(recorded z "$home/Z/z2.txt")" = 1 ] || fail "Z/z2.txt is not recorded"
rm "$home/Z/z.txt"

# m: a live removal, a folder removed and one renamed; old: a removal of a
# file the record holds from the history.
rm "$home/Old/b.txt"
rm "$home/M/m1.txt"
rm -r "$home/M/Sub1"
mv "$home/M/Sub2" "$home/M/Sub3"
m_live() {
  [ ! -e "$remote/M/m1.txt" ] && [ ! -e "$remote/M/Sub1" ] && [ ! -e "$remote/M/Sub2" ] &&
    is "$remote/M/Sub3/c.txt" c && [ ! -e "$remote/Old/b.txt" ] && idle m old
}
wait_until 600 m_live || fail "the live removals under M: $(find "$remote/M")"
echo m3 > "$home/M/m3.txt"
m3_sent() { is "$remote/M/m3.txt" m3 && idle m; }
wait_until 300 m3_sent || fail "M/m3.txt was not sent"
echo "ok: a live removal, a folder removed and one renamed leave the remote under sync"

# v: two files while the server is down; live.txt removed while it waits.
echo "shared de aquí" > "$home/V/shared.txt"
echo "live de aquí" > "$home/V/live.txt"
waiting_v() {
  [ "$(q "SELECT COUNT(*) FROM task_queue WHERE rule_id = 'v' AND status = 'retry_pending' AND local_path LIKE '%.txt'")" = 2 ]
}
wait_until 300 waiting_v || fail "V's uploads do not wait: $(q "SELECT local_path, status FROM task_queue WHERE rule_id = 'v'")"
v_removed=$(lines)
rm "$home/V/live.txt"

# kb, au: f (sent by the folder copy) and s (sent on its own) edited
# elsewhere, f with the same size, then removed here; p unchanged and
# removed; g and h edited elsewhere and here.
for folder in KB AU; do
  printf 's-local' > "$home/$folder/s.txt"
  printf 'h-local' > "$home/$folder/h.txt"
done
singles_sent() {
  for folder in KB AU; do is "$remote/$folder/s.txt" s-local && is "$remote/$folder/h.txt" h-local || return 1; done
  idle kb au
}
wait_until 300 singles_sent || fail "s.txt and h.txt were not sent"
# c: a same-size rewrite, sent on its own.
printf 'version-2' > "$home/C/c.txt"
cv2() { is "$dav/C/c.txt" version-2 && idle c; }
wait_until 300 cv2 || fail "c.txt version-2 did not arrive"
future_at=$(stat -c '%i %y' "$dav/C/future.txt")
for folder in KB AU; do
  other_edit 'f-otro!' "$remote/$folder/f.txt"
  other_edit 's de otro equipo' "$remote/$folder/s.txt"
  other_edit 'g de otro equipo' "$remote/$folder/g.txt"
  other_edit 'h de otro equipo' "$remote/$folder/h.txt"
done
at=$(lines)
for folder in KB AU; do
  rm "$home/$folder/f.txt" "$home/$folder/s.txt" "$home/$folder/p.txt"
  printf 'g editado aquí' > "$home/$folder/g.txt"
  printf 'h editado aquí' > "$home/$folder/h.txt"
done
warned_kept() {
  for folder in KB AU; do
    for name in f s; do
      tail -n +"$at" "$log" | grep -q "WARN .*La copia remota dest:$folder/$name.txt cambió desde que se subió" || return 1
    done
  done
}
kb_au_settled() {
  warned_kept && deleted dest:KB/p.txt && deleted dest:AU/p.txt && idle kb au &&
    [ "$(q "SELECT COUNT(*) FROM pending_deletions WHERE rule_id IN ('kb','au')")" = 0 ] &&
    is "$remote/KB/g.txt" 'g editado aquí' && is "$remote/KB/h.txt" 'h editado aquí'
}
wait_until 600 kb_au_settled || fail "keep_both/ask_user: $(find "$remote/KB" "$remote/AU"), $(tail -n +"$at" "$log" | grep 'cambió desde')"
for folder in KB AU; do
  [ ! -e "$remote/$folder/p.txt" ] || fail "$folder/p.txt, unchanged at the remote, was not deleted"
  is "$remote/$folder/f.txt" 'f-otro!' || fail "$folder/f.txt, changed elsewhere, was deleted or overwritten"
  is "$remote/$folder/s.txt" 's de otro equipo' || fail "$folder/s.txt, changed elsewhere, was deleted"
  ! deleted "dest:$folder/f.txt" && ! deleted "dest:$folder/s.txt" || fail "a changed copy of $folder was deleted"
done
for name in g h; do
  is "$(conflict_copy "$remote/KB" "$name")" "$name de otro equipo" || fail "keep_both did not keep the other $name.txt"
  is "$remote/AU/$name.txt" "$name de otro equipo" || fail "ask_user overwrote the other $name.txt"
  [ "$(q "SELECT status FROM task_queue WHERE local_path = '$home/AU/$name.txt' ORDER BY rowid DESC LIMIT 1")" = failed ] ||
    fail "ask_user's $name.txt: $(q "SELECT status, last_error FROM task_queue WHERE local_path = '$home/AU/$name.txt'")"
done
echo "ok: keep_both and ask_user keep copies changed elsewhere, after a folder copy and a single upload"

# u: a file removed while its upload runs goes once the upload completes.
echo "lento" > "$home/U/slowpost.txt"
at_remote() { [ -f "$remote/U/slowpost.txt" ]; }
wait_until 300 at_remote || fail "slowpost.txt was not sent"
rm "$home/U/slowpost.txt"
u_done() { deleted dest:U/slowpost.txt && [ ! -e "$remote/U/slowpost.txt" ] && idle u; }
wait_until 300 u_done || fail "slowpost.txt, removed during its upload: $(ls "$remote/U" 2>&1), $(q "SELECT * FROM pending_deletions WHERE rule_id = 'u'")"
echo "ok: a file removed while its upload runs is deleted once that upload completes"

# r, z, cs: removals that delete nothing.
rm "$home/CS/a.txt"
# Deletions cut off by the shutdown (m), and a removal waiting for an
# upload the shutdown cuts off (u).
echo "lento" > "$home/U/slowpre.txt"
wait_until 300 grep -q "Worker procesando: $home/U/slowpre.txt" "$log" || fail "slowpre.txt was not taken"
rm "$home/U/slowpre.txt"
: > "$home/slow"
rm "$home/M/x1.txt" "$home/M/x2.txt" "$home/M/x3.txt" "$home/M/x4.txt"
cut_off() {
  [ "$(q "SELECT COUNT(*) FROM pending_deletions WHERE rule_id = 'u' AND waits_for IS NOT NULL")" = 1 ] &&
    grep -q "^dest:M/x" "$home/deletes.log"
}
wait_until 300 cut_off || fail "no deletion waits for slowpre.txt's upload: $(q "SELECT * FROM pending_deletions")"
stop_program TERM
rm "$home/slow"
[ "$(q "SELECT COUNT(*) FROM pending_deletions WHERE rule_id = 'm'")" -gt 0 ] || fail "no deletion of M was left for the next start"
# live.txt was handed to rclone, which may have sent it: its removal waits
# for its upload, or for wv to answer once that upload is over.
[ "$(q "SELECT COUNT(*) FROM pending_deletions d WHERE rule_id = 'v' AND NOT EXISTS
       (SELECT 1 FROM sent_notes n WHERE n.rule_id = 'v' AND n.local_path = d.local_path)")" = 0 ] ||
  fail "a deletion was stored for a file V never handed to rclone: $(q "SELECT * FROM pending_deletions WHERE rule_id = 'v'")"
said_of_live() { tail -n +"$v_removed" "$log" | grep "propagada: .*V/live.txt\|Error propagando"; }
! said_of_live > /dev/null || fail "a removal of a file never sent was reported: $(said_of_live)"
! deleted dest:R/gone.txt && is "$remote/R/gone.txt" "gone de otro equipo, más largo" ||
  fail "the other device's R/gone.txt was deleted"
! deleted web:Z/z.txt && is "$dav/Z/z.txt" 'zeta-otro!' || fail "the other device's Z/z.txt was deleted"
echo "ok: a file gone before rclone read it and a same-size file of another origin are not taken as sent"

# ---------------------------------------------------------------------------
# While the program is stopped.
insert_card cardB "$home/camB"
ln -sfn "$home/cardB" "$home/Card"
start_wv
other_put "shared de otro equipo" wv:V/shared.txt
other_put "live de otro equipo" wv:V/live.txt
other_put "v0 de otro equipo" wv:V/v0.txt
rm "$home/V/shared.txt" "$home/V/v0.txt"
save p P "$home/P/Work" rA P sync keep_local
rm "$home/P/Work/g.txt"
save t T "$home/T" rC T sync keep_local
other_edit "x de otro equipo" "$home/rC/T/x.txt"
rm "$home/T/x.txt"
invoke delete_sync_rule '{"ruleId":"d-a"}' > /dev/null || fail "rule d-a not deleted"
[ "$(q "SELECT COUNT(*) FROM sent_files WHERE rule_id = 'd-a'")" = 0 ] || fail "the deleted rule's record stays"
rm "$home/D/x.txt"
save d-b DB "$home/D" rB D sync keep_local
rm "$home/N/sub/s1.txt"
printf 'dos-bbbb' > "$home/S/same.txt"
other_edit "k de otro equipo" "$remote/K2/k.txt"
echo "k editado aquí" > "$home/K/k.txt"
cp -p "$home/c-v1.txt" "$home/C/c.txt"
rm "$home/L12/cambia.txt" "$home/L12/fifo.txt"
ln -s "$home/outside.txt" "$home/L12/cambia.txt"
mkfifo "$home/L12/fifo.txt"
rm -r "$home/L12/Swap"
ln -s "$home/outdir" "$home/L12/Swap"
rm "$home/M/m2.txt" "$home/M/m3.txt"
rm "$home/CS/b.txt"

# ---------------------------------------------------------------------------
# The second start.
: > "$home/deletes.log"
restart=$(lines)
start_program
token=$(cat "$data/test-bridge-token")
second_copies() {
  for folder in Cam Card P/Work T D N N/sub S K C L12 M CS V; do
    copied_since "$restart" "$home/$folder" || return 1
  done
  idle cam link p t d-b n nsub s1 s2 k1 k2 c l12 m cs u v &&
    [ "$(q "SELECT COUNT(*) FROM pending_deletions")" = 0 ]
}
wait_until 1800 second_copies || fail "the second start did not settle: $(q "SELECT rule_id, local_path, status FROM task_queue WHERE status NOT IN ('completed', 'failed')"), $(q "SELECT * FROM pending_deletions")"

# cam: another card at the rule's folder; nothing deleted or overwritten,
# one WARN naming both cards.
since_restart() { tail -n +"$restart" "$log"; }
warned=$(since_restart | grep "WARN .*Regla '\(cam\|CAM\)': en '$cam' hay otro disco o carpeta" || true)
[ "$(printf '%s' "$warned" | grep -c .)" = 1 ] || fail "no single WARN for card B: $(grep 'otro disco' "$log")"
case $warned in
  *"(volumen mount:tmpfs:cardB carpeta / "*") que aquel desde el que se enviaron sus archivos (volumen mount:tmpfs:cardA carpeta / "*) ;;
  *) fail "the WARN does not name both cards: $warned" ;;
esac
! since_restart | grep -q "Regla '\(cam\|CAM\)': [0-9]* archivos de .* ya no están" ||
  fail "removals were derived from card B: $(since_restart | grep 'ya no están')"
! grep -q "^dest:Cam/" "$home/deletes.log" || fail "copies of card A were deleted: $(cat "$home/deletes.log")"
for version in $(find "$home/camA" "$home/camB" -type f); do
  kept "$version" "$remote/Cam" || fail "$version is no longer at the remote: $(find "$remote/Cam")"
done
for version in $(cd "$home/camB" && find . -type f); do
  cmp -s "$home/camB/$version" "$cam/$version" || fail "card B's $version changed on the card"
  cmp -s "$home/camB/$version" "$remote/Cam/$version" || fail "card B's $version is not at the remote"
done
state=$(folder_state cam)
case $state in
  *'"replaced":true'*'cardB'*'cardA'*) ;;
  *) fail "the card of cam with card B in: $state" ;;
esac
echo "ok: another card at the rule's folder deletes and overwrites nothing, one WARN names both cards"

# link: another card at the link; nothing deleted or overwritten.
[ "$(tail -n +"$restart" "$log" | grep -c "WARN .*Regla '\(LINK\|link\)': en '$home/Card' hay otro disco o carpeta")" = 1 ] ||
  fail "no single WARN for the card swapped at the link: $(grep 'otro disco' "$log")"
! grep -q "^dest:Card/" "$home/deletes.log" || fail "copies of card A were deleted: $(cat "$home/deletes.log")"
for version in "$home"/versionsA/DCIM/100CAM/* "$home"/versionsA/LABEL.txt "$home"/versionsB/DCIM/100CAM/* "$home"/versionsB/LABEL.txt; do
  kept "$version" "$remote/Card" || fail "$version is no longer at the remote: $(find "$remote/Card")"
done
state=$(folder_state link)
case $state in *'"replaced":true'*) ;; *) fail "the card of link: $state" ;; esac
echo "ok: another card behind the rule's link deletes and overwrites nothing, and the rule's card says so"

# v: the other device's copies stay.
is "$dav2/V/shared.txt" "shared de otro equipo" || fail "the other device's V/shared.txt: $(cat "$dav2/V/shared.txt" 2>&1)"
is "$dav2/V/live.txt" "live de otro equipo" || fail "the other device's V/live.txt: $(cat "$dav2/V/live.txt" 2>&1)"
is "$dav2/V/v0.txt" "v0 de otro equipo" || fail "the other device's V/v0.txt: $(cat "$dav2/V/v0.txt" 2>&1)"
echo "trigger" > "$home/V/trigger.txt"
v_answers() { is "$dav2/V/trigger.txt" trigger && idle v; }
wait_until 300 v_answers || fail "V's server does not take uploads"
v_settled() { [ "$(q "SELECT COUNT(*) FROM pending_deletions WHERE rule_id = 'v'")" = 0 ]; }
wait_until 300 v_settled || fail "deletions stored for V: $(q "SELECT * FROM pending_deletions WHERE rule_id = 'v'")"
is "$dav2/V/shared.txt" "shared de otro equipo" && is "$dav2/V/live.txt" "live de otro equipo" &&
  is "$dav2/V/v0.txt" "v0 de otro equipo" ||
  fail "the other device's files at V went once its server answered"
! grep -q "^wv:" "$home/deletes.log" || fail "deletions at wv: $(cat "$home/deletes.log")"
# live.txt's removal, seen live, waited for its upload and met the other
# device's copy (shared.txt and v0.txt went while nothing watched a folder of
# which no file is recorded as sent: their removals are not mirrored).
[ "$(grep -c "WARN .*La copia remota wv:V/live.txt no es la que se envió desde aquí" "$log")" = 1 ] ||
  fail "not one WARN for the other device's V/live.txt: $(grep "V/live.txt" "$log" | grep -v DEBUG)"
echo "ok: a file that never reached the remote deletes nothing there, live or after a restart"

# p, t: nothing deleted, old copies stay.
is "$home/rA/P/g.txt" "g de P" || fail "rA:/P/g.txt, the only copy of P/g.txt, was deleted"
is "$home/rA/P/Work/g.txt" "g de Work" || fail "rA:/P/Work/g.txt went"
is "$home/rC/T/x.txt" "x de otro equipo" || fail "the other device's rC:/T/x.txt was deleted"
is "$home/rA/T/x.txt" "x de T" || fail "rA:/T/x.txt went"
is "$home/rC/T/y.txt" "y de T" || fail "y.txt did not reach the new target"
# The old target's entries stay, fitting the rule no more: they delete nothing.
[ "$(q "SELECT COUNT(*) FROM sent_files WHERE rule_id = 't' AND remote = 'rA'")" = 2 ] ||
  fail "entries of t's old target: $(q "SELECT local_path, remote FROM sent_files WHERE rule_id = 't'")"
echo "ok: a rule's folder or target changed while stopped deletes nothing"
# d-b: its first start deletes nothing of what its cloud folder held.
is "$home/rB/D/x.txt" "x de otro equipo" || fail "the new rule deleted rB:/D/x.txt"
is "$home/rA/D/x.txt" "x de D" || fail "the deleted rule's copy went"
echo "ok: a new rule on a used cloud folder deletes nothing there"
# n, nsub: only the sync rule's copy goes.
[ ! -e "$home/rA/N/sub/s1.txt" ] || fail "N's copy of sub/s1.txt stays"
is "$home/rB/sub/s1.txt" s1 || fail "Nsub's copy of s1.txt (a copy rule) went"
[ "$(recorded nsub "$home/N/sub/s1.txt")" = 0 ] && [ "$(recorded n "$home/N/sub/s1.txt")" = 0 ] ||
  fail "entries of s1.txt stay: $(q "SELECT rule_id FROM sent_files WHERE local_path = '$home/N/sub/s1.txt'")"
echo "ok: nested rules each read their own record"
# s1, s2, k1, k2: each rule's own upload.
is "$dav/S1/same.txt" dos-bbbb && is "$dav/S2/same.txt" dos-bbbb ||
  fail "the same-size edit: S1 $(cat "$dav/S1/same.txt"), S2 $(cat "$dav/S2/same.txt")"
is "$remote/K1/k.txt" "k editado aquí" && [ -z "$(conflict_copy "$remote/K1" k)" ] || fail "K1: $(ls "$remote/K1")"
is "$remote/K2/k.txt" "k editado aquí" && is "$(conflict_copy "$remote/K2" k)" "k de otro equipo" ||
  fail "K2 did not keep both: $(ls "$remote/K2")"
echo "ok: two rules on one folder each compare with their own upload"
# c: the older text put back with cp -p arrives; the future file is not sent again.
is "$dav/C/c.txt" version-1 || fail "c.txt put back with cp -p: $(cat "$dav/C/c.txt")"
[ "$(stat -c '%i %y' "$dav/C/future.txt")" = "$future_at" ] || fail "future.txt was sent again"
echo "ok: a file put back with cp -p is sent, one with a future time is not sent again"
# l12: links and a FIFO count as removed; nothing behind a link is sent.
for name in cambia.txt fifo.txt Swap/s.txt; do
  [ ! -e "$remote/L12/$name" ] || fail "the copy of L12/$name stays"
done
is "$remote/L12/keep.txt" keep || fail "L12/keep.txt went"
[ -z "$(find "$remote/L12" -name 'fuera*')" ] || fail "a file behind a link was sent"
rm "$home/L12/vivo.txt"
ln -s "$home/outside.txt" "$home/L12/vivo.txt"
# m: the removal while stopped and the deletions cut off by the shutdown.
for name in m2 m3 x1 x2 x3 x4; do [ ! -e "$remote/M/$name.txt" ] || fail "M/$name.txt stays"; done
is "$remote/M/Sub3/c.txt" c || fail "M/Sub3/c.txt went"
grep -q "Eliminaciones pendientes de la ejecución anterior: [1-9]" "$log" || fail "no line for the deletions resumed"
echo "ok: a removal while stopped and deletions cut off by the shutdown run at the next start"
# u: the removal that waited for an upload cut off goes with no remote call.
! deleted dest:U/slowpre.txt && [ ! -e "$remote/U/slowpre.txt" ] || fail "slowpre.txt: $(cat "$home/deletes.log")"
echo "ok: a removal waiting for an upload that never completes makes no remote call"
# cs: switched to sync in the running program, nothing removed before goes.
save_live cs CS "$home/CS" dest CS sync keep_local
[ "$(recorded cs "$home/CS/a.txt")" = 0 ] && [ "$(recorded cs "$home/CS/b.txt")" = 0 ] &&
  [ "$(recorded cs "$home/CS/c.txt")" = 1 ] ||
  fail "the switch to sync kept entries of files removed before: $(q "SELECT local_path FROM sent_files WHERE rule_id = 'cs'")"
rm "$home/CS/c.txt"
gone_now() { [ ! -e "$remote/CS/c.txt" ] && [ ! -e "$remote/L12/vivo.txt" ] && idle cs l12; }
wait_until 300 gone_now || fail "a removal after the switch, or a file made a link live: $(ls "$remote/CS" "$remote/L12")"
is "$remote/CS/a.txt" a && is "$remote/CS/b.txt" b || fail "a.txt or b.txt went with c.txt"
echo "ok: a rule switched from copy to sync deletes only what is removed afterwards"

# cam: card A back in while the program runs: known again, nothing deleted
# or overwritten, and nothing moved aside or sent again (card A's files whose
# copies went aside for card B's are those copies).
at=$(lines)
cam_objects=$(find "$remote/Cam" -type f | wc -l)
insert_card cardA "$home/camA"
cam_back() { copied_since "$at" "$cam" && idle cam; }
wait_until 600 cam_back || fail "card A put back was not copied"
[ "$(find "$remote/Cam" -type f | wc -l)" = "$cam_objects" ] ||
  fail "card A, back, moved copies aside or sent its files again: $(find "$remote/Cam" -type f)"
state=$(folder_state cam)
case $state in *'"replaced":false'*) ;; *) fail "the card of cam with card A back: $state" ;; esac
! grep -q "^dest:Cam/" "$home/deletes.log" || fail "copies were deleted: $(cat "$home/deletes.log")"
for version in $(find "$home/camA" "$home/camB" -type f); do
  kept "$version" "$remote/Cam" || fail "$version is no longer at the remote"
done
echo "ok: the first card, back in, is known again and overwrites nothing"

# link: card A back behind the link while the program runs: known again.
at=$(lines)
card_objects=$(find "$remote/Card" -type f | wc -l)
ln -sfn "$home/cardA" "$home/Card"
back() { copied_since "$at" "$home/Card" && idle link; }
wait_until 600 back || fail "the card put back was not copied"
[ "$(find "$remote/Card" -type f | wc -l)" = "$card_objects" ] ||
  fail "card A, back, moved copies aside or sent its files again: $(find "$remote/Card" -type f)"
! tail -n +"$at" "$log" | grep -q "otro disco o carpeta" || fail "card A, back, was taken for another"
state=$(folder_state link)
case $state in *'"replaced":false'*) ;; *) fail "the card of link with card A back: $state" ;; esac
! grep -q "^dest:Card/" "$home/deletes.log" || fail "copies were deleted: $(cat "$home/deletes.log")"
for version in "$home"/versionsA/DCIM/100CAM/* "$home"/versionsB/DCIM/100CAM/*; do
  kept "$version" "$remote/Card" || fail "$version is no longer at the remote"
done
echo "ok: the first card, back behind the link, is known again and overwrites nothing"

# Nothing failed but ask_user's two uploads, and the status says so.
[ "$(q "SELECT COUNT(*) FROM task_queue WHERE status = 'failed'")" = 2 ] ||
  fail "failed rows: $(q "SELECT rule_id, local_path, last_error FROM task_queue WHERE status = 'failed'")"
status=$(invoke get_app_status 2>/dev/null)
case $status in '{"all_synced":true,'*'"recent_errors":2,'*) ;; *) fail "status: $status" ;; esac

stop_program TERM
kill "$wv_server" 2>/dev/null || true
echo "sent record test passed"
