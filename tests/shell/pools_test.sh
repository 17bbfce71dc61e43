#!/bin/sh
# The real program and Debian's rclone, with storage pools of local remotes.
# add_to_jbod refuses a name that is no remote, and a pool's id, adding no
# member. A pool whose first member is a 2 MiB tmpfs and whose second has
# room: six files of 512 KiB found at the start and four of 300 KiB written
# later each end whole on one member, and nothing cut short stays on the
# tmpfs. A file of 100 KiB on the tmpfs that grows to 3 MiB ends as one copy,
# on the member with room. Restarts leave unchanged files on the member that
# holds them. A pool without members keeps a file as one failed
# row of the pool, counted in the status, until a member added through
# veltrimak-invoke takes it at the next start. A pool whose first member is a
# `local` remote with its cloud folder on another 2 MiB tmpfs: the member is
# measured on that tmpfs, not where the program runs, so files go to the
# member with room; when it refuses a copy (its record from the last run
# overstates its room), only what the run made there goes, and another
# device's files on it stay, the one at a refused path too; it takes nothing
# while `about` repeats the figure it gave after the refusal, and takes files
# again once room is made.
set -eu
bin=$1
. "$(dirname "$0")/common.sh"
data=$home/.config/Veltrimak
uno=$home/Uno
crece=$home/Crece
vacio=$home/Vacio
small=$home/small
roomy=$home/roomy
spare=$home/spare
late=$home/late
dentro=$home/Dentro
disco=$home/disco
amplio=$home/amplio
export VELTRIMAK_LOG=debug
# A member that refused a file takes nothing for 3 s (not 10 minutes), and
# is asked every 3 s (the loop looks every 5 s) meanwhile.
export VELTRIMAK_FULL_MEMBER_SECS=3
mkdir -p "$data" "$uno" "$crece" "$vacio" "$small" "$roomy" "$spare" "$late" "$dentro" "$disco"

# The members without room: tmpfs of 2 MiB, unmounted on the way out before
# common.sh's own clean-up removes the home.
if ! mount -t tmpfs -o size=2m tmpfs "$small" 2> "$home/mount.err"; then
  echo "skipped: cannot mount a tmpfs on $small: $(cat "$home/mount.err")"
  exit 77
fi
if ! mount -t tmpfs -o size=2m tmpfs "$disco" 2> "$home/mount.err"; then
  umount -l "$small"
  echo "skipped: cannot mount a tmpfs on $disco: $(cat "$home/mount.err")"
  exit 77
fi
trap > "$home/exit.trap"
common_exit=$(sed -n "s/^trap -- '\(.*\)' EXIT\$/\1/p" "$home/exit.trap")
[ -n "$common_exit" ] || {
  umount -l "$small" "$disco"
  echo "FAIL: no EXIT trap from common.sh"
  exit 1
}
trap 'umount -l "$small" 2>/dev/null || true; umount -l "$disco" 2>/dev/null || true; '"$common_exit" EXIT

# small and small2 both store on the tmpfs, each the first member of its pool.
alias_remote small "$small"
alias_remote small2 "$small"
alias_remote roomy "$roomy"
alias_remote spare "$spare"
alias_remote late "$late"
# ptmp is rclone's own file system, its files wherever the cloud folder says
# (on the tmpfs $disco); amplio stores below a folder with room.
printf '[ptmp]\ntype = local\n' >> "$data/rclone.conf"
alias_remote amplio "$amplio"

invoke() { "$bin/veltrimak-invoke" "$@"; }
q() { sqlite3 -cmd ".timeout 5000" "$db" "$1"; }
open_rows() { q "SELECT COUNT(*) FROM task_queue WHERE status IN ('pending','retry_pending','in_progress')"; }
failed_rows() { q "SELECT COUNT(*) FROM task_queue WHERE status = 'failed'"; }
recent_errors() {
  invoke get_app_status | sed -n 's/.*"recent_errors":\([0-9]*\).*/\1/p'
}
members() { q "SELECT COUNT(*) FROM jbod_members"; }

# The pools, made before the first start so the rules can name them.
pool_id() { sed -n 's/^{"id":"\([^"]*\)".*/\1/p'; }
pool1=$(invoke create_jbod '{"name":"Grande y pequeño"}' | pool_id)
pool2=$(invoke create_jbod '{"name":"Vacío"}' | pool_id)
pool3=$(invoke create_jbod '{"name":"Crece"}' | pool_id)
pool4=$(invoke create_jbod '{"name":"Disco"}' | pool_id)
[ -n "$pool4" ] && [ "$pool4" != "$pool3" ] || fail "pool not made: '$pool4'"
[ -n "$pool1" ] && [ -n "$pool2" ] && [ -n "$pool3" ] && [ "$pool1" != "$pool2" ] &&
  [ "$pool2" != "$pool3" ] || fail "pools not made: '$pool1' '$pool2' '$pool3'"
add() {  # pool member
  invoke add_to_jbod '{"jbodId":"'"$1"'","remoteName":"'"$2"'"}' > /dev/null || fail "$2 not added to $1"
}
add "$pool1" small
add "$pool1" roomy
add "$pool3" small2
add "$pool3" spare
add "$pool4" ptmp
add "$pool4" amplio
[ "$(q "SELECT remote_name FROM jbod_members WHERE jbod_id = '$pool1' ORDER BY fill_order")" = "small
roomy" ] || fail "members of $pool1: $(q "SELECT * FROM jbod_members")"

# 1. A name that is no section of rclone.conf, and a pool's id: refused with
# the error the user reads, and no member row.
before=$(members)
for name in ghost "$pool2"; do
  set +e
  answer=$(invoke add_to_jbod '{"jbodId":"'"$pool2"'","remoteName":"'"$name"'"}' 2>/dev/null)
  code=$?
  set -e
  [ "$code" = 1 ] || fail "add_to_jbod '$name' exited $code: $answer"
  [ "$answer" = "Error añadiendo miembro: '$name' no es una cuenta configurada" ] ||
    fail "add_to_jbod '$name' answered: $answer"
done
[ "$(members)" = "$before" ] || fail "a member row was added: $(q "SELECT * FROM jbod_members")"
echo "ok: add_to_jbod refuses 'ghost' and '$pool2', adding no member"

rule() {  # id folder pool remote-folder
  printf '{"rule":{"id":"%s","name":"%s","source_path":"%s","targets":[{"id":"t-%s",' "$1" "$1" "$2" "$1"
  printf '"remote_name":"%s","remote_path":"%s","protocol":"jbod","display_name":"%s","jbod_id":"%s"}],' \
    "$3" "$4" "$3" "$3"
  printf '"sync_mode":"realtime","strategy":"copy","filter_preset":"none","custom_excludes":[],'
  printf '"encryption_enabled":false,"enabled":true,"conflict_strategy":"keep_local"}}'
}
save() { invoke save_sync_rule "$1" > /dev/null || fail "rule not saved: $1"; }
save "$(rule uno "$uno" "$pool1" Uno)"
save "$(rule crece "$crece" "$pool3" Crece)"
# The cloud folder of a `local` member is a path of this machine.
save "$(rule dentro "$dentro" "$pool4" "$disco/Dentro")"

for n in 1 2 3 4 5 6; do head -c 524288 /dev/urandom > "$uno/f$n.bin"; done
head -c 102400 /dev/urandom > "$crece/crece.bin"
echo primero > "$dentro/primero.txt"
# Another device's files on the tmpfs, one of them where a file of the rule
# will go.
mkdir -p "$disco/Dentro"
head -c 204800 /dev/urandom > "$disco/Dentro/ajeno.bin"
cp "$disco/Dentro/ajeno.bin" "$home/ajeno.bin"
echo "de otro equipo" > "$disco/Dentro/mismo.bin"

# rclone's stand-in: the copy of Uno waits while $home/hold exists, so the
# small file of Crece reaches the tmpfs while it has room.
: > "$home/hold"
install_rclone_wrapper "if [ \"\$1\" = copy ]; then
  case \"\$*\" in
    *'$uno'*)
      i=0
      while [ -e '$home/hold' ] && [ \$i -lt 1200 ]; do sleep 0.1; i=\$((i + 1)); done ;;
  esac
fi"

# Each file of FOLDER whole on exactly one of the member folders given, and
# nothing else in those: no copy cut short, none of a file not there.
whole_once() {  # folder remote-folder member-root...
  src=$1
  rel=$2
  shift 2
  for file in "$src"/*; do
    name=${file##*/}
    copies=0
    for root in "$@"; do
      [ -e "$root/$rel/$name" ] || continue
      cmp -s "$file" "$root/$rel/$name" || return 1
      copies=$((copies + 1))
    done
    [ "$copies" = 1 ] || return 1
  done
  for root in "$@"; do
    [ -d "$root/$rel" ] || continue
    for copy in "$root/$rel"/* "$root/$rel"/.[!.]*; do
      [ -e "$copy" ] || continue
      [ -f "$src/${copy##*/}" ] || return 1
    done
  done
}
where() {  # remote-folder member-root...
  rel=$1
  shift
  for root in "$@"; do
    echo "$root/$rel:"
    ls -la "$root/$rel" 2>&1
  done
}
settled() { whole_once "$@" && [ "$(open_rows)" = 0 ]; }

start_program

# 2. The small file of Crece reaches the tmpfs through small2.
crece_open() { q "SELECT COUNT(*) FROM task_queue WHERE local_path LIKE '$crece%' AND status IN ('pending','retry_pending','in_progress')"; }
on_small() { cmp -s "$crece/crece.bin" "$small/Crece/crece.bin" && [ "$(crece_open)" = 0 ]; }
wait_until 600 on_small || fail "crece.bin did not reach the tmpfs: $(where Crece "$small" "$spare")"
[ ! -e "$spare/Crece/crece.bin" ] || fail "crece.bin is also on spare"
rm "$home/hold"
echo "ok: a file of 100 KiB reached the tmpfs, the first member of $pool3"

# 3. Six files of 512 KiB for what is left of 2 MiB of tmpfs: its room read
# before the folder is placed, the folder goes whole to the member with room,
# and nothing is refused for room.
wait_until 1200 settled "$uno" Uno "$small" "$roomy" ||
  fail "the six files: $(where Uno "$small" "$roomy"), $(open_rows) open rows"
[ "$(failed_rows)" = 0 ] || fail "failed rows: $(q "SELECT local_path, target_remote, last_error FROM task_queue WHERE status = 'failed'")"
[ "$(recent_errors)" = 0 ] || fail "status after the six files: $(invoke get_app_status)"
grep -q "DEBUG zadurivud_ivo::orchestrator::jbod: Copia de $uno a '[a-z]*': [0-9]* archivos" "$log" ||
  fail "no placement line for the folder's copy"
[ "$(ls "$roomy/Uno" | wc -l)" = 6 ] || fail "the six files are not all on the member with room: $(where Uno "$small" "$roomy")"
! grep -q "WARN zadurivud_ivo::orchestrator::jbod: Miembro 'small' sin espacio" "$log" ||
  fail "the tmpfs was handed what it had no room for"
echo "ok: six files of 512 KiB each whole on one member: all on the member with room"

# 4. Four files of 300 KiB written while it runs.
for n in 1 2 3 4; do head -c 307200 /dev/urandom > "$uno/g$n.bin"; done
wait_until 1200 settled "$uno" Uno "$small" "$roomy" ||
  fail "the ten files: $(where Uno "$small" "$roomy"), $(open_rows) open rows"
[ "$(failed_rows)" = 0 ] || fail "failed rows: $(q "SELECT local_path, target_remote, last_error FROM task_queue WHERE status = 'failed'")"
[ "$(recent_errors)" = 0 ] || fail "status after the ten files: $(invoke get_app_status)"
[ "$(grep -c "DEBUG zadurivud_ivo::orchestrator::jbod: JBOD '$pool1': archivo (307200B) \(→ remote\|sigue en\) '\(small\|roomy\)'" "$log")" -ge 4 ] ||
  fail "the four files' placements were not logged"
echo "ok: four files of 300 KiB written while it runs: all ten whole on one member each"
on_tmpfs=$(ls "$small/Uno")

# 5. crece.bin grows to 3 MiB, past the tmpfs: one copy, on the member with
# room, and the old one on the tmpfs removed.
head -c 3145728 /dev/urandom > "$crece/crece.bin"
wait_until 1200 settled "$crece" Crece "$small" "$spare" ||
  fail "crece.bin after growing: $(where Crece "$small" "$spare"), $(open_rows) open rows"
[ -e "$spare/Crece/crece.bin" ] || fail "crece.bin is not on spare"
grep -q "INFO zadurivud_ivo::orchestrator::jbod: Copia eliminada de 'small2': small2:Crece/crece.bin" "$log" ||
  fail "no line for the old copy's removal"
echo "ok: a file that grew past the tmpfs is one whole copy on the member with room"

# 6. The local member is measured on the tmpfs its cloud folder is on, not
# where the program runs: its record, per cloud folder, has the tmpfs's
# total. Four files of 500 KiB for the 1.7 MiB left there: the member with
# room takes what does not fit, and the tmpfs refuses nothing.
record() { q "SELECT value FROM app_settings WHERE key = 'space_cache_ptmp:$disco/Dentro'"; }
measured() { [ -n "$(record)" ] && cmp -s "$dentro/primero.txt" "$disco/Dentro/primero.txt"; }
wait_until 600 measured || fail "ptmp was not measured: '$(record)', $(where "" "$disco/Dentro")"
measure=$(record)
[ "${measure#*:}" = 2097152 ] || fail "ptmp's record is not the tmpfs's: $measure"
for n in 1 2 3 4; do head -c 512000 /dev/urandom > "$dentro/b$n.bin"; done
# Each file of the rule whole on exactly one member, and no other copy of it
# there but another device's mismo.bin on the tmpfs.
dentro_whole() {
  for file in "$dentro"/*; do
    name=${file##*/}
    copies=0
    for copy in "$disco/Dentro/$name" "$amplio$disco/Dentro/$name"; do
      [ -e "$copy" ] || continue
      if cmp -s "$file" "$copy"; then
        copies=$((copies + 1))
      elif [ "$copy" != "$disco/Dentro/mismo.bin" ]; then
        return 1
      fi
    done
    [ "$copies" = 1 ] || return 1
  done
}
dentro_settled() { dentro_whole && [ "$(open_rows)" = 0 ]; }
wait_until 1200 dentro_settled ||
  fail "the four files: $(where "" "$disco/Dentro" "$amplio$disco/Dentro"), $(open_rows) open rows"
! grep -q "Miembro 'ptmp' sin espacio" "$log" || fail "ptmp refused a file it was measured for"
on_disco=$(ls "$disco/Dentro" | grep -c '^b[1-4]\.bin$' || true)
[ "$on_disco" = 3 ] || fail "the tmpfs took $on_disco of the four: $(where "" "$disco/Dentro" "$amplio$disco/Dentro")"
echo "ok: a local member is measured on the tmpfs of its cloud folder: what does not fit goes to the next"

# 7. A rule on a pool without members, started with the next run: a file
# written there is one failed row of the pool, counted in the status.
stop_program TERM
save "$(rule vacio "$vacio" "$pool2" Vacio)"
# While the program is stopped, the tmpfs fills up behind its back (4 KiB
# left), so its record overstates the room; three files for it, one where
# another device's file is.
set -- $(stat -f -c '%a %S' "$disco")
head -c $(($1 * $2 - 4096)) /dev/zero > "$disco/relleno"
head -c 40960 /dev/urandom > "$dentro/c1.bin"
head -c 40960 /dev/urandom > "$dentro/c2.bin"
head -c 153600 /dev/urandom > "$dentro/mismo.bin"
before_refusal=$(wc -l < "$log")
start_program
vacio_started() { grep -q "Regla 'vacio': sincronización inicial de la carpeta" "$log" && [ "$(open_rows)" = 0 ]; }
wait_until 600 vacio_started || fail "the rule on $pool2 did not start"
pool2_failed() { q "SELECT COUNT(*) FROM task_queue WHERE status = 'failed' AND target_remote = '$pool2' AND local_path = '$vacio/solo.txt'"; }
refusals() { grep -c "JBOD resolver falló para '$pool2': JBOD '$pool2' no tiene miembros asignados" "$log" || true; }
seen=$(refusals)
echo primero > "$vacio/solo.txt"
one_failed() { [ "$(pool2_failed)" = 1 ] && [ "$(refusals)" -gt "$seen" ]; }
wait_until 600 one_failed || fail "no failed row of $pool2: $(q "SELECT local_path, target_remote, status FROM task_queue WHERE rule_id = 'vacio'")"
[ "$(q "SELECT last_error FROM task_queue WHERE status = 'failed' AND local_path = '$vacio/solo.txt'")" = \
  "JBOD '$pool2' no tiene miembros asignados" ] || fail "the failed row's reason: $(q "SELECT last_error FROM task_queue WHERE local_path = '$vacio/solo.txt'")"
# The status counts every failed row, the pool's among them.
counted() { [ "$(recent_errors)" = "$(failed_rows)" ]; }
wait_until 300 counted || fail "status with the failed row: $(invoke get_app_status), $(failed_rows) failed rows"
seen=$(refusals)
echo segundo > "$vacio/solo.txt"
refused_again() { [ "$(refusals)" -gt "$seen" ]; }
wait_until 600 refused_again || fail "the second write was not placed"
[ "$(pool2_failed)" = 1 ] || fail "failed rows of $pool2: $(q "SELECT id, local_path, last_error FROM task_queue WHERE target_remote = '$pool2'")"
wait_until 300 counted || fail "status after the second write: $(invoke get_app_status), $(failed_rows) failed rows"
echo "ok: a file no member takes is one failed row of $pool2, counted in the status"

# 8. The start's copy of Dentro goes to ptmp, whose stale record has room,
# and ptmp refuses it: what the run made there goes, what stood there
# before (another device's files, the rule's own) stays, and the three
# files go to amplio.
since_refusal() { tail -n +"$before_refusal" "$log"; }
refused() { since_refusal | grep -q "Miembro 'ptmp' sin espacio" && dentro_settled; }
wait_until 1200 refused ||
  fail "the refused copy: $(where "" "$disco/Dentro" "$amplio$disco/Dentro"), $(open_rows) open rows"
cmp -s "$home/ajeno.bin" "$disco/Dentro/ajeno.bin" || fail "another device's file changed"
[ -e "$disco/Dentro/mismo.bin" ] || fail "another device's file at a refused path was removed"
since_refusal | grep -q "WARN zadurivud_ivo::orchestrator::jbod: Se conserva ptmp:$disco/Dentro/mismo.bin: ya estaba allí antes de la subida rechazada" ||
  fail "no line for the file kept at the refused path"
for name in c1.bin c2.bin; do
  [ ! -e "$disco/Dentro/$name" ] || cmp -s "$dentro/$name" "$disco/Dentro/$name" ||
    fail "what the refused run made of $name stayed: $(where "" "$disco/Dentro")"
done
cmp -s "$dentro/mismo.bin" "$amplio$disco/Dentro/mismo.bin" || fail "mismo.bin is not on amplio"
[ "$(ls "$disco/Dentro" | grep -c '^b[1-4]\.bin$')" = 3 ] && cmp -s "$dentro/primero.txt" "$disco/Dentro/primero.txt" ||
  fail "the rule's files left the tmpfs: $(where "" "$disco/Dentro")"
echo "ok: a refused copy removes only what it made; another device's files stay"

# 9. ptmp takes nothing while `about` repeats its figure after the hold; it
# takes files again once room is made.
held_lines() { since_refusal | grep -c "Miembro 'ptmp' sigue sin espacio" || true; }
held_twice() { [ "$(held_lines)" -ge 2 ]; }
wait_until 600 held_twice || fail "ptmp was not asked again after the hold"
! since_refusal | grep -q "Miembro 'ptmp' vuelve a tener espacio" || fail "ptmp's full mark ended"
echo d1 > "$dentro/d1.txt"
wait_until 600 dentro_settled || fail "d1.txt: $(where "" "$disco/Dentro" "$amplio$disco/Dentro")"
[ -e "$amplio$disco/Dentro/d1.txt" ] || fail "d1.txt went to the full member"
rm "$disco/relleno"
room_again() { since_refusal | grep -q "INFO zadurivud_ivo::orchestrator::jbod: Miembro 'ptmp' vuelve a tener espacio"; }
wait_until 600 room_again || fail "ptmp's full mark did not end once room was made"
echo d2 > "$dentro/d2.txt"
wait_until 600 dentro_settled || fail "d2.txt: $(where "" "$disco/Dentro" "$amplio$disco/Dentro")"
[ -e "$disco/Dentro/d2.txt" ] || fail "d2.txt did not go to ptmp once it had room"
echo "ok: the full mark holds while about repeats its figure, and ends once room is made"

# 10. A member added through veltrimak-invoke takes the file at the next start.
invoke add_to_jbod '{"jbodId":"'"$pool2"'","remoteName":"late"}' > /dev/null || fail "late not added to $pool2"
[ "$(pool2_failed)" = 1 ] || fail "failed rows of $pool2 later: $(q "SELECT id, local_path, last_error FROM task_queue WHERE target_remote = '$pool2'")"
stop_program TERM
restart_at=$(wc -l < "$log")
start_program
arrived() { [ "$(cat "$late/Vacio/solo.txt" 2>/dev/null)" = segundo ] && [ "$(open_rows)" = 0 ]; }
wait_until 1200 arrived || fail "solo.txt did not reach late: $(where Vacio "$late"), $(open_rows) open rows"
[ "$(failed_rows)" = 0 ] || fail "failed rows after the member joined: $(q "SELECT local_path, target_remote, last_error FROM task_queue WHERE status = 'failed'")"
[ "$(recent_errors)" = 0 ] || fail "status after the member joined: $(invoke get_app_status)"
tail -n +"$restart_at" "$log" | grep -q "archivos sin miembro con espacio vuelven a la cola de su JBOD" ||
  fail "the file was not placed again at the start"
echo "ok: a member added through veltrimak-invoke takes the file at the next start"

# 11. The start's copies of the folders leave one whole copy of each file.
copied() {
  for folder in "$uno" "$crece"; do
    tail -n +"$restart_at" "$log" | grep -q "✓ Transferencia completada: $folder → " || return 1
  done
  [ "$(open_rows)" = 0 ]
}
wait_until 1200 copied || fail "the start's folder copies did not end"
whole_once "$uno" Uno "$small" "$roomy" || fail "after the restart: $(where Uno "$small" "$roomy")"
# Unchanged files stay with the member that holds them, full as it is.
[ "$(ls "$small/Uno")" = "$on_tmpfs" ] ||
  fail "the restarts moved files off the tmpfs: before '$on_tmpfs', now '$(ls "$small/Uno")'"
whole_once "$crece" Crece "$small" "$spare" || fail "after the restart: $(where Crece "$small" "$spare")"
[ "$(failed_rows)" = 0 ] || fail "failed rows after the restart: $(q "SELECT local_path, target_remote, last_error FROM task_queue WHERE status = 'failed'")"
echo "ok: after the restart each file is still one whole copy"

stop_program TERM
echo "pools test passed"
