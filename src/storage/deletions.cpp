#include "storage/deletions.h"

#include <utility>

namespace vk {

Result<std::int64_t> store_pending_deletion(Database& db, const PendingDeletion& deletion) {
  auto ran = run_bound(db,
                       "INSERT INTO pending_deletions (rule_id, local_path, remote_spec) "
                       "VALUES (?1, ?2, ?3)",
                       deletion.rule_id, deletion.local_path, deletion.remote_spec);
  if (!ran) return fail(std::move(ran.error()));
  return db.last_insert_rowid();
}

Result<std::int64_t> remove_pending_deletion(Database& db, std::int64_t id) {
  return run_bound(db, "DELETE FROM pending_deletions WHERE id = ?1", id);
}

Result<std::vector<PendingDeletion>> load_pending_deletions(Database& db) {
  auto statement = Statement::prepare(
      db, "SELECT id, rule_id, local_path, remote_spec FROM pending_deletions ORDER BY id");
  if (!statement) return fail(std::move(statement.error()));
  std::vector<PendingDeletion> rows;
  for (;;) {
    auto step = statement->step();
    if (!step) return fail(std::move(step.error()));
    if (*step == Step::Done) return rows;
    PendingDeletion row;
    auto id = statement->column_int64(0);
    if (!id) return fail(std::move(id.error()));
    row.id = *id;
    std::string* texts[] = {&row.rule_id, &row.local_path, &row.remote_spec};
    for (int column = 1; column <= 3; ++column) {
      auto text = statement->column_text(column);
      if (!text) return fail(std::move(text.error()));
      *texts[column - 1] = std::move(*text);
    }
    rows.push_back(std::move(row));
  }
}

std::uint32_t count_pending_deletions(Database& db) {
  return count_rows(db, "SELECT COUNT(*) FROM pending_deletions");
}

}  // namespace vk
