// Typed operations on the rule, pool, task, history and event-log tables,
// and the integrity check. Each runs one statement with bound values on the
// caller's connection, under the caller's lock, and keeps no state.
// Database errors come back as SQLite's own text; callers add their context.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/result.h"
#include "queue/task.h"
#include "records/app_records.h"
#include "records/sync_rule.h"
#include "storage/sqlite.h"

namespace vk {

// ---- rules -----------------------------------------------------------------

// Newest first. A row that cannot be read as a rule is left out with a
// WARN naming its id, so one damaged row never hides the other rules.
Result<std::vector<SyncRule>> load_sync_rules(Database& db);
// Inserts, or replaces every column of an existing id but `created_at`.
Result<void> insert_sync_rule(Database& db, const SyncRule& rule);
// Rows changed (0 when no rule has that id).
Result<std::int64_t> set_rule_enabled(Database& db, std::string_view rule_id, bool enabled);

// ---- storage pools -----------------------------------------------------------

struct JbodRow {
  std::string id;
  std::string name;
};

struct JbodMemberRow {
  std::string remote_name;
  std::uint32_t fill_order = 0;
};

Result<std::uint32_t> count_jbods(Database& db);
Result<bool> jbod_exists(Database& db, std::string_view jbod_id);
// "jbod_" and one more than the highest number in use; "jbod_1" when the
// query fails, so it never fails itself.
std::string next_jbod_id(Database& db);
// Oldest first.
Result<std::vector<JbodRow>> list_jbods(Database& db);
// Lowest fill order first.
Result<std::vector<JbodMemberRow>> get_jbod_members(Database& db, std::string_view jbod_id);
// The first pool SQLite yields that holds the remote; empty when none does.
Result<std::optional<std::string>> find_jbod_of_remote(Database& db, std::string_view remote_name);

// ---- tasks and history -------------------------------------------------------

// Inserts the task, or for an existing id replaces only status, retry count
// and last error.
Result<void> enqueue_task(Database& db, const QueueTask& task);
// Rows changed. Moving a task to "completed" stamps `completed_at`.
Result<std::int64_t> update_task_status(Database& db, std::string_view task_id,
                                        std::string_view status,
                                        const std::optional<std::string>& error);
// Shutdown: every "in_progress" row becomes "interrupted". Rows changed.
Result<std::int64_t> mark_tasks_interrupted(Database& db);
// Start-up: every "interrupted" row becomes "pending". Rows changed.
Result<std::int64_t> requeue_interrupted_tasks(Database& db);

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

// ---- maintenance --------------------------------------------------------------

// Deletes the event-log rows older than `days` days. Rows deleted.
Result<std::int64_t> purge_old_event_logs(Database& db, std::int32_t days);
// True when SQLite reports the file sound; false (with an ERROR) otherwise.
Result<bool> check_integrity(Database& db);

}  // namespace vk
