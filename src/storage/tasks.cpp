// Tasks and transfer history: the `task_queue` upsert and status moves, the
// shutdown and start-up passes over interrupted tasks, `transfer_history`.
#include "storage/tasks.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "lib/logging.h"
#include "lib/path_text.h"
#include "lib/time.h"

namespace vk {
namespace {

// Keeps tasks as rows of `task_queue`, moves them along by updating their status text, and logs
// transfers in `transfer_history`. The task loaders put their own WHERE clause behind one shared
// column list, and read_task_rows turns the rows into tasks, setting aside those that do not read.
// Nothing is cached between calls: the state lives in the tables, reached through the caller's
// Database. Interrupted rows must go back to pending before load_waiting_tasks can see them. A
// task aimed at a `jbods` id waits as a failed row until place_unplaced_task gives it a member.
constexpr std::string_view kLogTarget = "zadurivud_ivo::storage::db";

// On a known id just status, retry_count and last_error change. Paths, target, max_retries,
// created_at and mount_key keep their first values, and the row keeps its rowid, so its place
// among rows of equal created_at stays too.
constexpr std::string_view kUpsertTask =
    "INSERT INTO task_queue (id, rule_id, local_path, target_remote, target_path, operation, "
    "status, retry_count, max_retries, last_error, created_at, mount_key) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12) "
    "ON CONFLICT(id) DO UPDATE SET "
    "status = excluded.status, retry_count = excluded.retry_count, "
    "last_error = excluded.last_error";

}  // namespace

// Inserts the task or, when its id is already stored, refreshes its progress columns. To change
// the target or path of a stored task the old row must be deleted first, as store_unplaced_task
// does.
Result<void> enqueue_task(Database& db, const QueueTask& task) {
  // The path's own bytes, UTF-8 or not: a task run again after a restart
  // must find the same file (a TEXT column keeps them as they are).
  const std::optional<std::string> mount_key =
      task.mount_key ? std::optional(mount_key_text(*task.mount_key)) : std::nullopt;
  // The arguments follow the column list of kUpsertTask, ?1 to ?12; a swap of two texts would be
  // stored without an error.
  auto ran =
      run_bound(db, kUpsertTask, task.id, task.rule_id, task.local_path.native(),
                task.target_remote, task.target_path, task.operation, task_status_text(task.status),
                task.retry_count, task.max_retries, task.last_error, task.created_at, mount_key);
  if (!ran) return fail(std::move(ran.error()));
  return {};
}

// An empty `error` writes NULL and so clears an earlier message. completed_at is stamped by
// SQLite's clock on 'completed' and otherwise left alone. The status text is stored as given, and
// an unknown id gives 0 rather than an error.
Result<std::int64_t> update_task_status(Database& db, std::string_view task_id,
                                        std::string_view status,
                                        const std::optional<std::string>& error) {
  return run_bound(db,
                       "UPDATE task_queue SET status = ?1, last_error = ?2, completed_at = CASE "
                       "WHEN ?1 = 'completed' THEN datetime('now') ELSE completed_at END "
                       "WHERE id = ?3",
                       status, error, task_id);
}

Result<std::int64_t> delete_task(Database& db, std::string_view task_id) {
  return run_bound(db, "DELETE FROM task_queue WHERE id = ?1", task_id);
}

// First half of a pair: requeue_interrupted_tasks later turns the 'interrupted' rows into
// 'pending' ones. retry_count is untouched, so an interruption uses up no retry.
Result<std::int64_t> mark_tasks_interrupted(Database& db) {
  auto changed = run_bound(
      db, "UPDATE task_queue SET status = 'interrupted' WHERE status = 'in_progress'");
  if (changed && *changed > 0)
    log_warn(kLogTarget, "Shutdown: {} tareas marcadas como interrumpidas", *changed);
  return changed;
}

Result<std::int64_t> requeue_interrupted_tasks(Database& db) {
  auto changed =
      run_bound(db, "UPDATE task_queue SET status = 'pending' WHERE status = 'interrupted'");
  if (changed && *changed > 0)
    log_info(kLogTarget, "Reinicio: {} tareas interrumpidas re-encoladas", *changed);
  return changed;
}

// Covers rows still 'in_progress', which requeue_interrupted_tasks does not match because they
// never got the 'interrupted' mark. It cannot tell a running task from a leftover one, so it must
// not run while tasks are being worked on.
Result<std::int64_t> reset_in_progress_tasks(Database& db) {
  return run_bound(db, "UPDATE task_queue SET status = 'pending' WHERE status = 'in_progress'");
}

namespace {

// Reads the current row by position, so the column numbers here must match the order in
// kSelectTasks. The first column that does not read fails the whole row.
Result<QueueTask> read_task_row(const Statement& row) {
  QueueTask task;
  std::string local_path;
  // The array index is the column number, 0 to 5. The path goes through a local string because the
  // task holds a filesystem path, not text.
  std::string* texts[] = {&task.id,          &task.rule_id,     &local_path,
                          &task.target_remote, &task.target_path, &task.operation};
  for (int column = 0; column < 6; ++column) {
    auto text = row.column_text(column);
    if (!text) return fail(std::move(text.error()));
    *texts[column] = std::move(*text);
  }
  task.local_path = std::filesystem::path(local_path);
  auto status = row.column_text(6);
  if (!status) return fail(std::move(status.error()));
  // A status text that is not recognised reads as Pending here, whereas load_task_row_state takes
  // it as Failed.
  task.status = task_status_from_text(*status).value_or(TaskStatus::Pending);
  // The counters must fit 32 unsigned bits: a stored -1 makes the row unreadable instead of
  // wrapping to 4294967295.
  auto retry_count = row.column_integer<std::uint32_t>(7);
  auto max_retries = row.column_integer<std::uint32_t>(8);
  auto last_error = row.column_optional_text(9);
  auto created_at = row.column_text(10);
  auto mount_key = row.column_optional_text(11);
  if (!retry_count) return fail(std::move(retry_count.error()));
  if (!max_retries) return fail(std::move(max_retries.error()));
  if (!last_error) return fail(std::move(last_error.error()));
  if (!created_at) return fail(std::move(created_at.error()));
  if (!mount_key) return fail(std::move(mount_key.error()));
  task.retry_count = *retry_count;
  task.max_retries = *max_retries;
  task.last_error = std::move(*last_error);
  task.created_at = std::move(*created_at);
  // A key that does not read back is none: the task is judged as one stored
  // by a version that recorded none.
  if (*mount_key) {
    auto key = read_mount_key_text(**mount_key);
    if (key) task.mount_key = std::move(*key);
  }
  return task;
}

// Expects a statement prepared from kSelectTasks with its parameters bound. A row that does not
// read adds its error to `unreadable` and the loop goes on, so one bad row cannot hide the others;
// a failing step drops everything gathered so far.
Result<WaitingTasks> read_task_rows(Statement& statement) {
  WaitingTasks waiting;
  for (;;) {
    auto step = statement.step();
    if (!step) return fail(std::move(step.error()));
    if (*step == Step::Done) return waiting;
    auto task = read_task_row(statement);
    if (task) {
      waiting.tasks.push_back(std::move(*task));
    } else {
      waiting.unreadable.push_back(std::move(task.error()));
    }
  }
}

// Shared by the task loaders. A column added or moved here needs the same change in read_task_row.
// The trailing space lets a WHERE or an alias follow directly.
constexpr std::string_view kSelectTasks =
    "SELECT id, rule_id, local_path, target_remote, target_path, operation, status, "
    "retry_count, max_retries, last_error, created_at, mount_key FROM task_queue ";

}  // namespace

// Oldest first; rowid settles equal created_at values by insertion, so the order is stable between
// calls.
Result<WaitingTasks> load_waiting_tasks(Database& db) {
  auto statement = Statement::prepare(
      db, std::string(kSelectTasks) +
              "WHERE status IN ('pending', 'retry_pending') ORDER BY created_at ASC, rowid ASC");
  if (!statement) return fail(std::move(statement.error()));
  return read_task_rows(*statement);
}

// Finds failed rows of one remote that have used up their retries and whose error starts with the
// given prefix. The prefix is compared by length, not with LIKE, so '%' or '_' in it stay plain
// characters: for "abc" the first 3 characters must equal "abc". A NULL last_error does not match.
Result<WaitingTasks> load_stalled_tasks(Database& db, std::string_view remote,
                                        std::string_view advice_prefix) {
  // A later row (a new change of the file, its whole folder's sync aside)
  // says more about the file than the failed one.
  auto statement = Statement::prepare(
      db, std::string(kSelectTasks) +
              "AS t WHERE status = 'failed' AND target_remote = ?1 AND retry_count = max_retries "
              "AND substr(last_error, 1, length(?2)) = ?2 AND NOT EXISTS (SELECT 1 FROM "
              "task_queue AS later WHERE later.local_path = t.local_path AND "
              "later.target_remote = t.target_remote AND later.target_path = t.target_path "
              "AND later.rowid > t.rowid) ORDER BY created_at ASC, rowid ASC");
  if (!statement) return fail(std::move(statement.error()));
  if (auto bound = statement->bind_all(remote, advice_prefix); !bound)
    return fail(std::move(bound.error()));
  return read_task_rows(*statement);
}

// Tells whether one of the ids is exactly 'pending'; 'retry_pending' does not count, unlike in
// any_task_unfinished. A database error answers true, so a caller that waits keeps waiting rather
// than going on too early.
bool any_task_pending(Database& db, const std::vector<std::string>& task_ids) {
  auto statement = Statement::prepare(db, "SELECT status FROM task_queue WHERE id = ?1");
  if (!statement) return true;
  for (const std::string& id : task_ids) {
    // SQLite refuses new bindings on a statement that has been stepped and not reset; on the first
    // round this does nothing.
    statement->reset();
    if (!statement->bind(1, id)) return true;
    auto step = statement->step();
    if (!step) return true;
    // An id without a row, such as a deleted task, is not pending.
    if (*step != Step::Row) continue;
    auto status = statement->column_text(0);
    if (!status || *status == "pending") return true;
  }
  return false;
}

// Counts pending, waiting for a retry and in progress as unfinished. A missing row is finished,
// and so is an unrecognised status, which load_task_row_state reports as Failed; a failed read
// counts as unfinished.
bool any_task_unfinished(Database& db, const std::vector<std::string>& task_ids) {
  for (const std::string& id : task_ids) {
    auto state = load_task_row_state(db, id);
    if (!state) return true;
    if (*state &&
        ((*state)->status == TaskStatus::Pending || (*state)->status == TaskStatus::RetryPending ||
         (*state)->status == TaskStatus::InProgress))
      return true;
  }
  return false;
}

// Uses the prefix test of load_stalled_tasks but not its check for later rows, so a remote listed
// here can still yield no tasks there.
Result<std::vector<std::string>> stalled_task_remotes(Database& db,
                                                      std::string_view advice_prefix) {
  auto statement = Statement::prepare(
      db,
      "SELECT DISTINCT target_remote FROM task_queue WHERE status = 'failed' AND "
      "retry_count = max_retries AND substr(last_error, 1, length(?1)) = ?1 "
      "ORDER BY target_remote");
  if (!statement) return fail(std::move(statement.error()));
  if (auto bound = statement->bind(1, advice_prefix); !bound) return fail(std::move(bound.error()));
  return first_column_texts(*statement);
}

// Leaves out 'retry_pending' rows, which load_waiting_tasks includes. The unsigned limit never
// reaches SQLite as a negative number, which would mean no limit; 0 gives an empty result.
// Unreadable rows count towards it.
Result<WaitingTasks> load_pending_remote_tasks(Database& db, std::string_view remote,
                                               std::uint32_t limit) {
  auto statement = Statement::prepare(
      db, std::string(kSelectTasks) +
              "WHERE status = 'pending' AND target_remote = ?1 ORDER BY created_at ASC, "
              "rowid ASC LIMIT ?2");
  if (!statement) return fail(std::move(statement.error()));
  if (auto bound = statement->bind_all(remote, limit); !bound)
    return fail(std::move(bound.error()));
  return read_task_rows(*statement);
}

// Replaces the task's own row and older failed rows of the same rule, target and path with one
// failed row. Each early return leaves the transaction uncommitted, so its destructor restores the
// deleted rows.
Result<void> store_unplaced_task(Database& db, const QueueTask& task) {
  auto transaction = Transaction::begin(db, TransactionKind::Immediate);
  if (!transaction) return fail(std::move(transaction.error()));
  // The row with the same id has to go too: the upsert would otherwise keep its old target and
  // paths.
  auto removed = run_bound(db,
                           "DELETE FROM task_queue WHERE id = ?1 OR (rule_id = ?2 AND "
                           "target_remote = ?3 AND local_path = ?4 AND status = 'failed')",
                           task.id, task.rule_id, task.target_remote, task.local_path.native());
  if (!removed) return fail(std::move(removed.error()));
  QueueTask row = task;
  // Whatever status the caller passed, the row must be 'failed', since load_unplaced_tasks and
  // remove_unplaced_tasks look for that.
  row.status = TaskStatus::Failed;
  if (auto stored = enqueue_task(db, row); !stored) return stored;
  return transaction->commit();
}

// A row counts as unplaced when it failed and its target is still an id from `jbods`. Once
// place_unplaced_task has written a member there, the row no longer matches.
Result<WaitingTasks> load_unplaced_tasks(Database& db) {
  auto statement = Statement::prepare(
      db, std::string(kSelectTasks) +
              "WHERE status = 'failed' AND target_remote IN (SELECT id FROM jbods) "
              "ORDER BY created_at ASC, rowid ASC");
  if (!statement) return fail(std::move(statement.error()));
  return read_task_rows(*statement);
}

// Gives the task a fresh start on the member: retries from 0 and no old error. The row is matched
// by id alone, whatever its status, so the caller has to pick the right one.
Result<std::int64_t> place_unplaced_task(Database& db, std::string_view task_id,
                                         std::string_view member) {
  return run_bound(db,
                   "UPDATE task_queue SET target_remote = ?1, status = 'pending', "
                   "retry_count = 0, last_error = NULL WHERE id = ?2",
                   member, task_id);
}

// Runs one delete per path and adds up the counts; a path listed twice adds 0 the second time. No
// transaction is opened here, so unless the caller holds one, deletions made before a failure
// stay.
Result<std::int64_t> remove_unplaced_tasks(Database& db, std::string_view rule_id,
                                           std::string_view pool_id,
                                           const std::vector<std::string>& local_paths) {
  auto statement = Statement::prepare(db,
                                      "DELETE FROM task_queue WHERE rule_id = ?1 AND "
                                      "target_remote = ?2 AND local_path = ?3 AND status = "
                                      "'failed'");
  if (!statement) return fail(std::move(statement.error()));
  std::int64_t changed = 0;
  for (const std::string& path : local_paths) {
    statement->reset();
    if (auto bound = statement->bind_all(rule_id, pool_id, path); !bound)
      return fail(std::move(bound.error()));
    auto step = statement->step();
    if (!step) return fail(std::move(step.error()));
    // Must be read right after the step, because the connection remembers just its latest change
    // count.
    changed += db.changes();
  }
  return changed;
}

// Collects a rule's 'in_progress' and 'retry_pending' tasks, first for the exact paths, then for
// everything below a folder. The folder itself is not part of the range: with `below` "/a", "/a/x"
// is found and "/ab" is not, while "/a" must be in `local_paths` to be found. The result follows
// this search order, not one overall rowid order.
Result<WaitingTasks> load_open_runs_of(Database& db, std::string_view rule_id,
                                       const std::vector<std::string>& local_paths,
                                       std::string_view below) {
  WaitingTasks found;
  // Merges one query's rows into `found`. A path listed twice, or one that also lies below the
  // folder, brings the same task again, so known ids are skipped; messages of unreadable rows
  // carry no id and may repeat.
  const auto take = [&](Result<WaitingTasks> rows) -> Result<void> {
    if (!rows) return fail(std::move(rows.error()));
    for (QueueTask& task : rows->tasks) {
      if (std::none_of(found.tasks.begin(), found.tasks.end(),
                       [&](const QueueTask& known) { return known.id == task.id; }))
        found.tasks.push_back(std::move(task));
    }
    for (std::string& why : rows->unreadable) found.unreadable.push_back(std::move(why));
    return {};
  };
  // Both queries share ?1 for the rule; their path parameters start at ?2.
  constexpr std::string_view kOpen =
      "WHERE status IN ('in_progress', 'retry_pending') AND rule_id = ?1 AND ";
  auto exact = Statement::prepare(
      db, std::string(kSelectTasks) + std::string(kOpen) + "local_path = ?2 ORDER BY rowid");
  if (!exact) return fail(std::move(exact.error()));
  for (const std::string& path : local_paths) {
    exact->reset();
    if (auto bound = exact->bind_all(rule_id, path); !bound) return fail(std::move(bound.error()));
    if (auto taken = take(read_task_rows(*exact)); !taken) return fail(std::move(taken.error()));
  }
  if (below.empty()) return found;
  const PathsBelow range = paths_below(below);
  auto under = Statement::prepare(db, std::string(kSelectTasks) + std::string(kOpen) +
                                          "local_path >= ?2 AND local_path < ?3 ORDER BY rowid");
  if (!under) return fail(std::move(under.error()));
  if (auto bound = under->bind_all(rule_id, range.from, range.to); !bound)
    return fail(std::move(bound.error()));
  if (auto taken = take(read_task_rows(*under)); !taken) return fail(std::move(taken.error()));
  return found;
}

// Gives an empty optional when the id has no row, which is distinct from an error. The EXISTS
// column yields 0 or 1 and tells whether the task's rule is still in `sync_rules`.
Result<std::optional<TaskRowState>> load_task_row_state(Database& db, std::string_view task_id) {
  auto statement = Statement::prepare(
      db,
      "SELECT status, retry_count, EXISTS (SELECT 1 FROM sync_rules r WHERE r.id = "
      "task_queue.rule_id) FROM task_queue WHERE id = ?1");
  if (!statement) return fail(std::move(statement.error()));
  if (auto bound = statement->bind(1, task_id); !bound) return fail(std::move(bound.error()));
  auto step = statement->step();
  if (!step) return fail(std::move(step.error()));
  if (*step == Step::Done) return std::optional<TaskRowState>{};
  auto status = statement->column_text(0);
  if (!status) return fail(std::move(status.error()));
  auto retry_count = statement->column_integer<std::uint32_t>(1);
  if (!retry_count) return fail(std::move(retry_count.error()));
  auto rule_stored = statement->column_int64(2);
  if (!rule_stored) return fail(std::move(rule_stored.error()));
  // An unknown status text is no status a waiting task could have.
  return std::optional<TaskRowState>{
      TaskRowState{task_status_from_text(*status).value_or(TaskStatus::Failed), *retry_count,
                   *rule_stored != 0}};
}

// The three counts come from separate statements, so a write by another connection may fall
// between them unless the caller holds a transaction. `queued` covers the same statuses as
// load_waiting_tasks. An unreadable active or queued count shows as 0.
TaskCounts count_tasks(Database& db) {
  TaskCounts counts;
  counts.active = count_rows(db, "SELECT COUNT(*) FROM task_queue WHERE status = 'in_progress'");
  counts.queued = count_rows(
      db, "SELECT COUNT(*) FROM task_queue WHERE status IN ('pending', 'retry_pending')");
  counts.failed = count_unsettled_failures(db);
  return counts;
}

// The timestamp is not among the written columns; its value is left to the table's definition.
Result<void> insert_transfer(Database& db, const TransferRecord& t) {
  auto ran = run_bound(db,
                           "INSERT INTO transfer_history (task_id, filename, local_path, "
                           "target_name, status, size_bytes, duration_ms, error_message) "
                           "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
                           t.task_id, t.filename, t.local_path, t.target_name, t.status,
                           t.size_bytes, t.duration_ms, t.error_message);
  if (!ran) return fail(std::move(ran.error()));
  return {};
}

// Newest first. Unlike read_task_rows, one unreadable row fails the whole load; of the columns
// read, just error_message may be NULL.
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
    std::string* texts[] = {&entry.filename, &entry.local_path, &entry.target_name,
                            &entry.status, &entry.timestamp};
    for (int column = 0; column < 5; ++column) {
      auto text = statement->column_text(column);
      if (!text) return fail(std::move(text.error()));
      *texts[column] = std::move(*text);
    }
    // A negative stored size is an error here, since it does not fit the unsigned type.
    auto size = statement->column_integer<std::uint64_t>(5);
    if (!size) return fail(std::move(size.error()));
    entry.size_bytes = *size;
    auto error = statement->column_optional_text(6);
    if (!error) return fail(std::move(error.error()));
    entry.error_message = std::move(*error);
    entries.push_back(std::move(entry));
  }
}

// Writes the task's final status and its history entry, together when the transaction begins. If
// it does not begin, both writes are still tried, each on its own.
Result<void> record_task_outcome(Database& db, const TransferRecord& outcome) {
  auto transaction = Transaction::begin(db, TransactionKind::Immediate);
  auto updated = update_task_status(db, outcome.task_id, outcome.status, outcome.error_message);
  auto inserted = insert_transfer(db, outcome);
  Result<void> committed;
  // Commits even when one of the two writes failed, so that the other is kept. The failed write is
  // then reported ahead of a commit error, the status update first.
  if (transaction) committed = transaction->commit();
  if (!updated) return fail(std::move(updated.error()));
  if (!inserted) return inserted;
  return committed;
}

// Tells whether a completed task for the same rule and path, on one of the remotes, was created
// strictly after the given time; a task created at that very moment does not count. Whatever
// cannot be read or parsed counts as no proof, so doubt leads to false.
bool newer_task_completed(Database& db, std::string_view rule_id, std::string_view local_path,
                          const std::vector<std::string>& remotes, std::string_view created_after) {
  // Times are compared as parsed instants, not as text: 10:00+02:00 is earlier than 09:00Z
  // although it sorts after it.
  const auto after = parse_rfc3339_micros(created_after);
  if (!after) return false;
  auto statement = Statement::prepare(
      db,
      "SELECT created_at FROM task_queue WHERE status = 'completed' AND rule_id = ?1 AND "
      "local_path = ?2 AND target_remote = ?3");
  if (!statement) return false;
  for (const std::string& remote : remotes) {
    statement->reset();
    if (!statement->bind_all(rule_id, local_path, remote)) return false;
    for (;;) {
      auto step = statement->step();
      // A failed step ends the search for this remote only; the next one is still tried.
      if (!step || *step != Step::Row) break;
      auto created = statement->column_text(0);
      if (!created) break;
      const auto when = parse_rfc3339_micros(*created);
      if (when && *when > *after) return true;
    }
  }
  return false;
}

}  // namespace vk
