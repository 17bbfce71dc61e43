#!/bin/sh
# The real program, Debian's rclone and a local remote: what changed while no
# watcher was looking reaches the remote once one looks again. Three roads:
# files written while the program was stopped, a kill -9 in the middle of a
# burst, and a rule enabled over a folder that already holds files.
set -eu
bin=$1
. "$(dirname "$0")/common.sh"
port=$(random_port)
export VELTRIMAK_TEST_BRIDGE=127.0.0.1:$port
unset APPDATA
data=$home/.config/Veltrimak
docs=$home/Documentos
photos=$home/Fotos
remote=$home/remote
mkdir -p "$data" "$docs" "$photos" "$remote"
printf '[dest]\ntype = alias\nremote = %s\n' "$remote" > "$data/rclone.conf"

rule() {  # id name folder remote-folder enabled
  printf '{"rule":{"id":"%s","name":"%s","source_path":"%s","targets":[{"id":"t-%s",' \
    "$1" "$2" "$3" "$1"
  printf '"remote_name":"dest","remote_path":"%s","protocol":"alias","display_name":"dest"}],' "$4"
  printf '"sync_mode":"realtime","strategy":"copy","filter_preset":"none","custom_excludes":[],'
  printf '"encryption_enabled":false,"enabled":%s,"conflict_strategy":"keep_local"}}' "$5"
}

open_rows() {
  sqlite3 -cmd ".timeout 5000" "$db" "SELECT COUNT(*) FROM task_queue
                 WHERE status IN ('pending', 'retry_pending', 'in_progress')"
}
# Every file at the remote with the same bytes, and nothing left to do.
all_copied() {  # local folder, remote folder
  diff -r "$1" "$2" > /dev/null 2>&1 && [ "$(open_rows)" = 0 ]
}
expect_all_copied() {  # local folder, remote folder, what
  wait_until 1200 all_copied "$1" "$2" ||
    fail "$3: $(diff -rq "$1" "$2" 2>&1 | wc -l) files differ, $(open_rows) open rows"
  answer=$("$bin/veltrimak-invoke" get_app_status 2>/dev/null)
  case $answer in
    '{"all_synced":true,'*) ;;
    *) fail "$3: status $answer" ;;
  esac
  echo "ok: $3"
}

write_files() {  # folder, first, last
  i=$2
  while [ "$i" -le "$3" ]; do
    head -c $((i * 37 % 5000 + 1)) /dev/urandom > "$1/f-$i.bin"
    i=$((i + 1))
  done
}

"$bin/veltrimak-invoke" save_sync_rule "$(rule r1 Documentos "$docs" Copia true)" > /dev/null ||
  fail "rule r1 not saved"

# 1. Files written while the program was stopped.
start_program
grep -q "Regla 'Documentos': sincronización inicial de la carpeta" "$log" ||
  fail "no catch-up line at start"
echo antes > "$docs/antes.txt"
expect_all_copied "$docs" "$remote/Copia" "a change while watching"
stop_program TERM
write_files "$docs" 1 20
start_program
expect_all_copied "$docs" "$remote/Copia" "20 files written while stopped"

# 2. kill -9 after 250 files of a burst of 500; the rest come while it is gone.
write_files "$docs" 101 350
stop_program KILL
write_files "$docs" 351 600
start_program
expect_all_copied "$docs" "$remote/Copia" "a burst cut by kill -9"

# 3. A disabled rule over a folder that already holds files, then enabled
# through the running program's own command.
write_files "$photos" 1 30
"$bin/veltrimak-invoke" save_sync_rule "$(rule r2 Fotos "$photos" Fotos false)" > /dev/null ||
  fail "rule r2 not saved"
token=$(cat "$data/test-bridge-token")
body=$(printf '{"cmd":"save_sync_rule","args":%s}' "$(rule r2 Fotos "$photos" Fotos true)")
reply=$(curl -sS -H "Authorization: Bearer $token" -H 'Content-Type: application/json' \
  --data "$body" "http://127.0.0.1:$port/ipc/invoke") || fail "bridge call failed"
[ "$reply" = '{"ok":true,"value":null}' ] || fail "enabling r2: $reply"
wait_until 100 grep -q "Regla 'Fotos': sincronización inicial de la carpeta" "$log" ||
  fail "no catch-up line for the enabled rule"
expect_all_copied "$photos" "$remote/Fotos" "a rule enabled over 30 files"

stop_program TERM
echo "catch-up test passed"
