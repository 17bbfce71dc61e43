# Sourced after common.sh by the tests that read what the program sent and
# recorded: the database, rules to alias remotes and pools, the queue's rows,
# the log and the copies at the remote. Sets nothing; expects `bin`, `db`,
# `log` and `home` (deletions noted in $home/deletes.log).

invoke() { "$bin/veltrimak-invoke" "$@"; }
q() { sqlite3 -cmd ".timeout 5000" "$db" "$1"; }
# rule ID NAME FOLDER REMOTE REMOTE-FOLDER STRATEGY CONFLICT [POOL-ID]
rule() {
  target='"remote_name":"'$4'","remote_path":"'$5'","protocol":"alias","display_name":"'$4'"'
  [ -z "${8:-}" ] || target='"remote_name":"'$4'","remote_path":"'$5'","protocol":"jbod","display_name":"'$4'","jbod_id":"'$8'"'
  printf '{"rule":{"id":"%s","name":"%s","source_path":"%s","targets":[{"id":"t-%s",%s}],' \
    "$1" "$2" "$3" "$1" "$target"
  printf '"sync_mode":"realtime","strategy":"%s","filter_preset":"none","custom_excludes":[],' "$6"
  printf '"encryption_enabled":false,"enabled":true,"conflict_strategy":"%s"}}' "$7"
}
save() { invoke save_sync_rule "$(rule "$@")" > /dev/null || fail "rule $1 not saved"; }
open_rows() {  # rule
  q "SELECT COUNT(*) FROM task_queue WHERE rule_id = '$1' AND status IN ('pending','retry_pending','in_progress')"
}
idle() { for r in "$@"; do [ "$(open_rows "$r")" = 0 ] || return 1; done; }
is() { [ "$(cat "$1" 2>/dev/null)" = "$2" ]; }
deleted() { grep -qx "$1" "$home/deletes.log"; }
# copied_since LINE FOLDER: the log from LINE on says a copy of FOLDER completed.
copied_since() { tail -n +"$1" "$log" | grep -q "✓ Transferencia completada: $2 → "; }
lines() { wc -l < "$log"; }
# kept VERSION DIR: some file below DIR holds the bytes of VERSION.
kept() {
  for copy in $(find "$2" -type f); do cmp -s "$1" "$copy" && return 0; done
  return 1
}
folder_state() {  # rule: its entry of get_rule_folder_states
  invoke get_rule_folder_states 2>/dev/null | tr '}' '\n' | grep "\"rule_id\":\"$1\"" || true
}
# make_pool NAME MEMBER...: a pool of those remotes; prints its id, or
# fails naming what was not done.
make_pool() {
  made=$(invoke create_jbod '{"name":"'"$1"'"}' | sed -n 's/^{"id":"\([^"]*\)".*/\1/p')
  [ -n "$made" ] || { echo "pool $1 not made" >&2; return 1; }
  pool_name=$1
  shift
  for member in "$@"; do
    invoke add_to_jbod '{"jbodId":"'"$made"'","remoteName":"'"$member"'"}' > /dev/null ||
      { echo "$member not added to $pool_name" >&2; return 1; }
  done
  echo "$made"
}
# swap_card MOUNT FOLDER: the card at MOUNT swapped for one holding what
# FOLDER holds (times kept), at once, as a card reader would; every card is
# "tmpfs". The new card is made at $home/slot, a folder the caller made and
# unmounts on exit.
swap_card() {
  mount -t tmpfs -o size=8m tmpfs "$home/slot" || fail "no card made"
  cp -a "$2/." "$home/slot/"
  umount -l "$1" || fail "the card at $1 not taken out"
  mount --move "$home/slot" "$1" || fail "the card not put in at $1"
}
