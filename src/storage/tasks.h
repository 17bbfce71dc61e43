// Tables `task_queue` and `transfer_history`: the task upsert and status
// moves, the start-up and shutdown passes over unfinished tasks, the counts
// the status view shows, and the history of finished transfers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/result.h"
#include "records/app_records.h"
#include "records/queue_task.h"
#include "storage/sqlite.h"

namespace vk {

// ---- tasks -------------------------------------------------------------------

// Inserts the task (its local and target paths as their own bytes, UTF-8 or
// not, and the mount it was queued from), or for an existing id replaces
// only status, retry count and last error.
Result<void> enqueue_task(Database& db, const QueueTask& task);
// Rows changed. Moving a task to "completed" stamps `completed_at`.
Result<std::int64_t> update_task_status(Database& db, std::string_view task_id,
                                        std::string_view status,
                                        const std::optional<std::string>& error);
// Removes the task's row (a task with nothing left to do). Rows changed.
Result<std::int64_t> delete_task(Database& db, std::string_view task_id);
// Shutdown: every "in_progress" row becomes "interrupted". Rows changed.
Result<std::int64_t> mark_tasks_interrupted(Database& db);
// Start-up: every "interrupted" row becomes "pending". Rows changed.
Result<std::int64_t> requeue_interrupted_tasks(Database& db);
// Start-up after a crash: every "in_progress" row becomes "pending". Rows
// changed.
Result<std::int64_t> reset_in_progress_tasks(Database& db);

struct WaitingTasks {
  std::vector<QueueTask> tasks;     // conflict strategy left empty
  std::vector<std::string> unreadable;  // why each unreadable row was left out
};

// The "pending" and "retry_pending" rows, oldest first (insert order among
// equal times).
Result<WaitingTasks> load_waiting_tasks(Database& db);

// The "failed" uploads to `remote` that used up their attempts
// (`retry_count` equal to `max_retries`) on a connection problem (a last
// error beginning with `advice_prefix`) and that no later row for the same
// file and target has replaced: oldest first, conflict strategy left empty.
Result<WaitingTasks> load_stalled_tasks(Database& db, std::string_view remote,
                                        std::string_view advice_prefix);
// True when any of the tasks is still "pending"; a failed read counts as
// pending.
bool any_task_pending(Database& db, const std::vector<std::string>& task_ids);
// True when any of the tasks is still "pending", "retry_pending" or
// "in_progress"; a failed read counts as unfinished.
bool any_task_unfinished(Database& db, const std::vector<std::string>& task_ids);
// The remotes that have such failed uploads (the test of
// `load_stalled_tasks` without its look at later rows).
Result<std::vector<std::string>> stalled_task_remotes(Database& db, std::string_view advice_prefix);

// The "pending" rows of one remote, oldest first, at most `limit`;
// conflict strategy left empty.
Result<WaitingTasks> load_pending_remote_tasks(Database& db, std::string_view remote,
                                               std::uint32_t limit);

// ---- paths no member of their pool took ----------------------------------------

// One `failed` row per rule, path and pool, `target_remote` the pool's id and
// `last_error` why, under the task's id: it replaces the task's own row and
// any older such row of that rule, path and pool.
Result<void> store_unplaced_task(Database& db, const QueueTask& task);
// Those rows (`failed`, `target_remote` naming a pool), oldest first;
// conflict strategy left empty.
Result<WaitingTasks> load_unplaced_tasks(Database& db);
// The row becomes the task that places its path on `member`: `pending`, no
// attempts, no error. Rows changed.
Result<std::int64_t> place_unplaced_task(Database& db, std::string_view task_id,
                                         std::string_view member);
// Removes the rows of that rule and pool for these paths (their own bytes),
// now that another task placed them. Rows changed.
Result<std::int64_t> remove_unplaced_tasks(Database& db, std::string_view rule_id,
                                           std::string_view pool_id,
                                           const std::vector<std::string>& local_paths);

// The rule's tasks that run now or wait to retry (`in_progress`,
// `retry_pending`) whose local path is one of `local_paths` or, with
// `below` not empty, lies below that folder (their own bytes), oldest
// first, each once; conflict strategy left empty.
Result<WaitingTasks> load_open_runs_of(Database& db, std::string_view rule_id,
                                       const std::vector<std::string>& local_paths,
                                       std::string_view below = {});

struct TaskRowState {
  TaskStatus status = TaskStatus::Pending;
  std::uint32_t retry_count = 0;
  bool rule_stored = true;  // its rule's row is there
};
// The row's status and attempt count, and whether its rule is stored; none
// when there is no such row.
Result<std::optional<TaskRowState>> load_task_row_state(Database& db, std::string_view task_id);

struct TaskCounts {
  std::uint32_t active = 0;  // "in_progress"
  std::uint32_t queued = 0;  // "pending" and "retry_pending"
  std::uint32_t failed = 0;  // `count_unsettled_failures`
};

// A count that cannot be read is 0; never fails.
TaskCounts count_tasks(Database& db);

// The failures still standing, newest first: the "failed" rows whose file
// has not been sent since, one per path of a rule and target (a pool being
// one target, whichever member its rows name), shown by its newest row with
// the number of such rows. A row stops counting once a later task of its
// rule to the same target (the same remote, or a member of the same pool)
// completed for its path, or a later copy of a folder holding it completed
// without leaving it out (no failed history row of the file under the
// copy's task id), or once its file was removed (`settle_removed_failures`).
// The rows and the history stay.
Result<std::vector<SyncFailure>> load_unsettled_failures(Database& db);
// The number of those failures; 0 when the rows cannot be read.
std::uint32_t count_unsettled_failures(Database& db);

// The files of the rule's "failed" rows that its removals have not settled,
// at `path` or below it (the path's own bytes), each once.
Result<std::vector<std::string>> failed_paths_below(Database& db, std::string_view rule_id,
                                                    std::string_view path);
// The user removed these files of the rule: their "failed" rows count no
// more, until a row's status is written again. Rows settled.
Result<std::int64_t> settle_removed_failures(Database& db, std::string_view rule_id,
                                             const std::vector<std::string>& paths);

// ---- transfer history ----------------------------------------------------------

struct TransferRecord {
  std::string task_id;
  std::string filename;
  std::string local_path;
  std::string target_name;
  std::string status;
  std::uint64_t size_bytes = 0;
  std::uint64_t duration_ms = 0;
  std::optional<std::string> error_message;
};

// A size or duration beyond SQLite's signed 64-bit range is refused.
Result<void> insert_transfer(Database& db, const TransferRecord& transfer);
// Newest first, at most `limit` entries.
Result<std::vector<TransferEntry>> load_transfer_history(Database& db, std::uint32_t limit);

// A job's final outcome: its task row takes the record's status and error,
// and the record joins the history, in one transaction. A failed write does
// not stop the other one; the first failure comes back.
Result<void> record_task_outcome(Database& db, const TransferRecord& outcome);

// Whether a task row of the rule's file to one of `remotes`, made after
// `created_after` (RFC 3339), has completed. False when the rows cannot be
// read.
bool newer_task_completed(Database& db, std::string_view rule_id, std::string_view local_path,
                          const std::vector<std::string>& remotes, std::string_view created_after);

}  // namespace vk
