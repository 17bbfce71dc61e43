// Tasks and transfer history: the `task_queue` upsert and status moves, the
// shutdown and start-up passes over interrupted tasks, `transfer_history`.
#include <utility>

#include "lib/logging.h"
#include "storage/accessors.h"

namespace vk {
namespace {

constexpr std::string_view kLogTarget = "zadurivud_ivo::storage::db";

// A task stored again under the same id changes only its status, retry count and last error. Its
// rule, paths, targets, operation, `max_retries` and `created_at` stay as first inserted, so a new
// destination given with an old id is not taken over.
constexpr std::string_view kUpsertTask =
    "INSERT INTO task_queue (id, rule_id, local_path, target_remote, target_path, operation, "
    "status, retry_count, max_retries, last_error, created_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11) "
    "ON CONFLICT(id) DO UPDATE SET "
    "status = excluded.status, retry_count = excluded.retry_count, "
    "last_error = excluded.last_error";

// Prepares `sql`, binds `values` to ?1… and runs it; the rows changed.
template <class... Ts>
Result<std::int64_t> run_statement(Database& db, std::string_view sql, const Ts&... values) {
  auto statement = Statement::prepare(db, sql);
  if (!statement) return fail(std::move(statement.error()));
  // Statements without parameters, such as the two passes over interrupted tasks, compile without
  // the bind step.
  if constexpr (sizeof...(Ts) > 0) {
    if (auto bound = statement->bind_all(values...); !bound) return fail(std::move(bound.error()));
  }
  return statement->run();
}

}  // namespace

Result<void> enqueue_task(Database& db, const QueueTask& task) {
  // A Linux path is raw bytes and need not be UTF-8, while the column holds text. Only the stored
  // copy is sanitized; `task.local_path` itself stays as it was.
  const std::string local_path = sanitize_utf8(task.local_path.native());
  auto ran = run_statement(db, kUpsertTask, task.id, task.rule_id, local_path,
                           task.target_remote, task.target_path, task.operation,
                           task_status_text(task.status), task.retry_count, task.max_retries,
                           task.last_error, task.created_at);
  if (!ran) return fail(std::move(ran.error()));
  return {};
}

// `last_error` is overwritten on each call, so an earlier message does not outlive the next status
// move. `completed_at` is set only by the exact text 'completed' and otherwise keeps its value,
// even when a completed task moves on to another status. An unknown id is no error: the count is
// 0.
Result<std::int64_t> update_task_status(Database& db, std::string_view task_id,
                                        std::string_view status,
                                        const std::optional<std::string>& error) {
  return run_statement(db,
                       "UPDATE task_queue SET status = ?1, last_error = ?2, completed_at = CASE "
                       "WHEN ?1 = 'completed' THEN datetime('now') ELSE completed_at END "
                       "WHERE id = ?3",
                       status, error, task_id);
}

// First half of a pair: running rows become 'interrupted' here, and `requeue_interrupted_tasks`
// turns those into 'pending' at the next start. Rows in other states are not touched.
Result<std::int64_t> mark_tasks_interrupted(Database& db) {
  auto changed = run_statement(
      db, "UPDATE task_queue SET status = 'interrupted' WHERE status = 'in_progress'");
  if (changed && *changed > 0)
    log_warn(kLogTarget, "Shutdown: {} tareas marcadas como interrumpidas", *changed);
  return changed;
}

// Matches 'interrupted' only, so a row still 'in_progress' because the shutdown pass never ran is
// left as it is. The retry count is not changed either: an interruption does not use up a retry.
Result<std::int64_t> requeue_interrupted_tasks(Database& db) {
  auto changed =
      run_statement(db, "UPDATE task_queue SET status = 'pending' WHERE status = 'interrupted'");
  if (changed && *changed > 0)
    log_info(kLogTarget, "Reinicio: {} tareas interrumpidas re-encoladas", *changed);
  return changed;
}

// A plain insert without a conflict clause, so it adds a row for each call and one task can have
// several. `timestamp` is not written here but left to the table, although `load_transfer_history`
// sorts by it.
Result<void> insert_transfer(Database& db, const TransferRecord& t) {
  auto ran = run_statement(db,
                           "INSERT INTO transfer_history (task_id, filename, local_path, "
                           "target_name, status, size_bytes, duration_ms, error_message) "
                           "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
                           t.task_id, t.filename, t.local_path, t.target_name, t.status,
                           t.size_bytes, t.duration_ms, t.error_message);
  if (!ran) return fail(std::move(ran.error()));
  return {};
}

// Newest first, at most `limit` entries. An error in a step or a column drops the entries read so
// far, so the caller gets the whole list or an error; an empty table gives an empty list.
Result<std::vector<TransferEntry>> load_transfer_history(Database& db, std::uint32_t limit) {
  auto statement = Statement::prepare(
      db,
      "SELECT filename, local_path, target_name, status, timestamp, size_bytes, error_message "
      "FROM transfer_history ORDER BY timestamp DESC LIMIT ?1");
  if (!statement) return fail(std::move(statement.error()));
  if (auto bound = statement->bind(1, limit); !bound) return fail(std::move(bound.error()));
  std::vector<TransferEntry> entries;
  for (;;) {
    auto step = statement->step();
    if (!step) return fail(std::move(step.error()));
    if (*step == Step::Done) return entries;
    TransferEntry entry;
    // The order here must follow the first five columns of the SELECT, since column n is written
    // to `texts[n]`. The pointers lead into this round's `entry`, which is why both are made anew
    // for each row.
    std::string* texts[] = {&entry.filename, &entry.local_path, &entry.target_name,
                            &entry.status, &entry.timestamp};
    for (int column = 0; column < 5; ++column) {
      auto text = statement->column_text(column);
      if (!text) return fail(std::move(text.error()));
      *texts[column] = std::move(*text);
    }
    auto size = statement->column_integer<std::uint64_t>(5);
    if (!size) return fail(std::move(size.error()));
    entry.size_bytes = *size;
    // Read as optional, so an entry without an error message stays apart from one whose message is
    // empty text.
    auto error = statement->column_optional_text(6);
    if (!error) return fail(std::move(error.error()));
    entry.error_message = std::move(*error);
    entries.push_back(std::move(entry));
  }
}

}  // namespace vk
