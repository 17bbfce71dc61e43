/*
 * Keeps the queue of remote copies still to be deleted in SQLite, one row per removed file or
 * folder. A row enters through store_pending_deletion, either free or waiting for a run named in
 * waits_for; move_deletion_wait and end_deletion_wait change that wait, and
 * remove_pending_deletion takes the row out. The loading functions differ only in their WHERE
 * clause: they share one column list and one row reader, so those two must change together. NULL
 * in waits_for marks a deletion that is free to go.
 */
#include "storage/deletions.h"

#include <utility>

namespace vk {
namespace {

// Used both for writing and for reading back; with another spelling here, folder rows already
// stored would be read as files.
constexpr std::string_view kFolderKind = "folder";

std::string_view kind_text(DeletionKind kind) {
  return kind == DeletionKind::Folder ? kFolderKind : std::string_view("file");
}

// Expects a statement built on kSelectDeletions with its parameters already bound, and steps it to
// the end. An error in any row fails the whole call, so the caller gets no partial list; no rows
// gives an empty one.
Result<std::vector<PendingDeletion>> read_deletions(Statement& statement) {
  std::vector<PendingDeletion> rows;
  for (;;) {
    auto step = statement.step();
    if (!step) return fail(std::move(step.error()));
    if (*step == Step::Done) return rows;
    PendingDeletion row;
    auto id = statement.column_int64(0);
    if (!id) return fail(std::move(id.error()));
    row.id = *id;
    std::string kind;
    // The order mirrors columns 1 to 4 of the SELECT: column 1 lands in texts[0], column 4 in
    // texts[3]. Kind goes through a local string because it still has to be turned into the enum.
    std::string* texts[] = {&row.rule_id, &row.local_path, &row.remote_spec, &kind};
    for (int column = 1; column <= 4; ++column) {
      auto text = statement.column_text(column);
      if (!text) return fail(std::move(text.error()));
      *texts[column - 1] = std::move(*text);
    }
    auto waits_for = statement.column_optional_text(5);
    if (!waits_for) return fail(std::move(waits_for.error()));
    // Undoes the NULLIF of the insert: NULL in the table is the empty string in the struct.
    row.waits_for = waits_for->value_or("");
    row.kind = kind == kFolderKind ? DeletionKind::Folder : DeletionKind::File;
    rows.push_back(std::move(row));
  }
}

constexpr std::string_view kSelectDeletions =
    "SELECT id, rule_id, local_path, remote_spec, kind, waits_for FROM pending_deletions";

}  // namespace

Result<std::int64_t> store_pending_deletion(Database& db, const PendingDeletion& deletion) {
  auto ran = run_bound(db,
                       "INSERT INTO pending_deletions (rule_id, local_path, remote_spec, kind, "
                       "waits_for) VALUES (?1, ?2, ?3, ?4, NULLIF(?5, ''))",
                       deletion.rule_id, deletion.local_path, deletion.remote_spec,
                       kind_text(deletion.kind), deletion.waits_for);
  if (!ran) return fail(std::move(ran.error()));
  // SQLite keeps this value per connection, so no other insert may run on the connection between
  // the statement above and this read.
  return db.last_insert_rowid();
}

Result<std::int64_t> remove_pending_deletion(Database& db, std::int64_t id) {
  return run_bound(db, "DELETE FROM pending_deletions WHERE id = ?1", id);
}

Result<std::vector<PendingDeletion>> load_pending_deletions(Database& db) {
  auto statement = Statement::prepare(db, std::string(kSelectDeletions) + " ORDER BY id");
  if (!statement) return fail(std::move(statement.error()));
  return read_deletions(*statement);
}

Result<std::vector<PendingDeletion>> load_remote_deletions(Database& db, std::string_view remote) {
  // A range on remote_spec's text rather than LIKE, whose wildcards a remote
  // name may hold: every remote_spec of the remote lies between "remote:" and
  // "remote;" (';' follows ':').
  auto statement = Statement::prepare(
      db, std::string(kSelectDeletions) +
              " WHERE remote_spec >= ?1 AND remote_spec < ?2 AND waits_for IS NULL "
              "ORDER BY id");
  if (!statement) return fail(std::move(statement.error()));
  const std::string remote_text(remote);
  // For the remote "nas" the bounds are "nas:" and "nas;". "nas:docs/a" lies between them, while
  // "nas2:a" sorts before "nas:" because '2' comes before ':', and stays out.
  if (auto bound = statement->bind_all(remote_text + ":", remote_text + ";"); !bound)
    return fail(std::move(bound.error()));
  return read_deletions(*statement);
}

Result<std::vector<std::string>> remotes_with_deletions(Database& db) {
  // For "nas:docs/a" instr gives 4, so substr takes 3 characters, "nas". Requiring more than 1
  // leaves out texts with no colon (0) or with nothing before it (1).
  auto statement = Statement::prepare(
      db,
      "SELECT DISTINCT substr(remote_spec, 1, instr(remote_spec, ':') - 1) AS remote "
      "FROM pending_deletions WHERE instr(remote_spec, ':') > 1 AND waits_for IS NULL "
      "ORDER BY remote");
  if (!statement) return fail(std::move(statement.error()));
  return first_column_texts(*statement);
}

Result<std::vector<PendingDeletion>> load_deletions_waiting_for(Database& db,
                                                                std::string_view task_id) {
  auto statement =
      Statement::prepare(db, std::string(kSelectDeletions) + " WHERE waits_for = ?1 ORDER BY id");
  if (!statement) return fail(std::move(statement.error()));
  if (auto bound = statement->bind(1, task_id); !bound) return fail(std::move(bound.error()));
  return read_deletions(*statement);
}

Result<std::vector<PendingDeletion>> load_waiting_deletions(Database& db) {
  auto statement = Statement::prepare(
      db, std::string(kSelectDeletions) + " WHERE waits_for IS NOT NULL ORDER BY id");
  if (!statement) return fail(std::move(statement.error()));
  return read_deletions(*statement);
}

Result<std::int64_t> move_deletion_wait(Database& db, std::int64_t id, std::string_view from,
                                        std::string_view to) {
  // Testing the old wait inside the UPDATE makes check and change one step. A row that is gone,
  // waits for another task or has NULL there does not match, and the result is 0.
  return run_bound(db, "UPDATE pending_deletions SET waits_for = ?3 WHERE id = ?1 AND waits_for = ?2",
                   id, from, to);
}

Result<std::int64_t> end_deletion_wait(Database& db, std::int64_t id) {
  // NULL, not an empty text, is what the IS NULL filters of load_remote_deletions and
  // remotes_with_deletions look for.
  return run_bound(db, "UPDATE pending_deletions SET waits_for = NULL WHERE id = ?1", id);
}

std::uint32_t count_pending_deletions(Database& db) {
  return count_rows(db, "SELECT COUNT(*) FROM pending_deletions");
}

}  // namespace vk
