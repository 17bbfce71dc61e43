// The failures the status still counts as errors: a failed row stops
// counting once its file was sent after all, or removed, while the row and
// its history entry stay as they are; the rows left are one failure per path
// of a rule and target, however often it failed.
#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "lib/path_text.h"
#include "storage/tasks.h"

namespace vk {
namespace {

struct FailedRow {
  std::int64_t rowid = 0;
  std::string rule_id;
  std::string local_path;  // the path's own bytes, as the task stored them
  std::string target_remote;
  std::string target_path;
  std::optional<std::string> rule_folder;
};

// The remotes a later upload of the same rule target may have gone to: the
// remote itself and, on a pool, every member of it (a new version may go to
// another member; the row of a file no member took names the pool's id).
class SameTargetRemotes {
 public:
  explicit SameTargetRemotes(Database& db)
      : statement_(Statement::prepare(
            db,
            "SELECT DISTINCT remote_name FROM jbod_members WHERE jbod_id = ?1 OR jbod_id IN "
            "(SELECT jbod_id FROM jbod_members WHERE remote_name = ?1)")) {}

  const std::vector<std::string>& of(const std::string& remote) {
    auto known = cache_.find(remote);
    if (known != cache_.end()) return known->second;
    std::vector<std::string> remotes{remote};
    if (statement_) {
      statement_->reset();
      if (statement_->bind(1, remote)) {
        if (auto members = first_column_texts(*statement_)) {
          for (std::string& member : *members)
            if (member != remote) remotes.push_back(std::move(member));
        }
      }
    }
    return cache_.emplace(remote, std::move(remotes)).first->second;
  }

 private:
  Result<Statement> statement_;
  std::map<std::string, std::vector<std::string>> cache_;
};

// One place a later completed task may stand for the row: a task of that
// local path, whose remote path is one of the two given.
struct CoveringTask {
  std::string local_path;
  std::string local_path_with_slash;
  std::string target_path;
  std::string target_path_with_slash;
};

std::string without_trailing_slashes(std::string text) {
  while (text.size() > 1 && text.ends_with('/')) text.pop_back();
  return text;
}

// The row's own path, then each folder above it up to the rule's folder,
// with the remote path a copy of that folder had (a file's remote path is
// the folder's joined with the path below the folder). A folder whose
// remote path cannot be told from the row's is skipped.
std::vector<CoveringTask> covering_tasks(const FailedRow& row) {
  std::vector<CoveringTask> out{{row.local_path, row.local_path, row.target_path, row.target_path}};
  if (!row.rule_folder) return out;
  const std::string top = without_trailing_slashes(*row.rule_folder);
  const std::string below_top = top == "/" ? "/" : top + "/";
  if (top.empty() || !row.local_path.starts_with(below_top)) return out;
  std::string folder = row.local_path;
  while (folder.size() > top.size()) {
    const std::size_t cut = folder.find_last_of('/');
    if (cut == std::string::npos) break;
    folder = cut == 0 ? std::string("/") : folder.substr(0, cut);
    if (folder.size() < top.size()) break;
    const std::string relative = row.local_path.substr(folder == "/" ? 1 : folder.size() + 1);
    const std::string tail = "/" + relative;
    if (!row.target_path.ends_with(tail)) continue;
    const std::string base = row.target_path.substr(0, row.target_path.size() - tail.size());
    out.push_back({folder, folder == "/" ? folder : folder + "/", base, base + "/"});
  }
  return out;
}

}  // namespace

namespace {

// The key a failure is counted under: one path of one rule on one target (a
// pool counts as one target, whichever member its rows name).
using FailureKey = std::tuple<std::string, std::string, std::string, std::string>;

struct ReadFailure {
  FailedRow row;
  SyncFailure shown;
  std::optional<std::string> pool_id;
};

// Every failed row, oldest first, with its reason (its own, else its newest
// history row's) and time (its newest history row's, else when the task was
// made: a row no pool member took has no history). A row that cannot be
// read stays an error.
Result<std::vector<ReadFailure>> read_failed_rows(Database& db) {
  auto failed = Statement::prepare(
      db,
      "SELECT task.rowid, task.rule_id, task.local_path, task.target_remote, task.target_path, "
      "rule.source_path, rule.name, COALESCE(task.last_error, (SELECT history.error_message FROM "
      "transfer_history AS history WHERE history.task_id = task.id AND history.error_message IS "
      "NOT NULL ORDER BY history.id DESC LIMIT 1)), datetime(COALESCE((SELECT history.timestamp "
      "FROM transfer_history AS history WHERE history.task_id = task.id ORDER BY history.id DESC "
      "LIMIT 1), task.created_at)), task.created_at, pool.id, pool.name FROM "
      "task_queue AS task LEFT JOIN sync_rules AS rule ON rule.id = task.rule_id LEFT JOIN jbods "
      "AS pool ON pool.id = COALESCE((SELECT own.id FROM jbods AS own WHERE own.id = "
      "task.target_remote), (SELECT member.jbod_id FROM jbod_members AS member WHERE "
      "member.remote_name = task.target_remote ORDER BY member.jbod_id LIMIT 1)) WHERE "
      "task.status = 'failed' AND NOT EXISTS (SELECT 1 FROM removed_failures AS removed WHERE "
      "removed.task_id = task.id) ORDER BY task.rowid");
  if (!failed) return fail(std::move(failed.error()));
  std::vector<ReadFailure> rows;
  for (;;) {
    auto step = failed->step();
    if (!step) return fail(std::move(step.error()));
    if (*step == Step::Done) break;
    ReadFailure read;
    FailedRow& row = read.row;
    if (auto rowid = failed->column_int64(0)) row.rowid = *rowid;
    if (auto rule = failed->column_text(1)) row.rule_id = std::move(*rule);
    if (auto local = failed->column_text(2)) row.local_path = std::move(*local);
    if (auto remote = failed->column_text(3)) row.target_remote = std::move(*remote);
    if (auto target = failed->column_text(4)) row.target_path = std::move(*target);
    if (auto folder = failed->column_optional_text(5)) row.rule_folder = std::move(*folder);
    SyncFailure& shown = read.shown;
    const std::filesystem::path path(row.local_path);
    shown.filename = lossy_path(path.filename());
    shown.local_path = lossy_path(path);
    shown.rule_id = row.rule_id;
    if (auto name = failed->column_optional_text(6); name && *name) shown.rule_name = **name;
    if (auto reason = failed->column_optional_text(7); reason && *reason) shown.reason = **reason;
    // A time SQLite cannot read is shown as stored.
    if (auto at = failed->column_optional_text(8); at && *at) {
      shown.failed_at = **at;
    } else if (auto raw = failed->column_optional_text(9); raw && *raw) {
      shown.failed_at = **raw;
    }
    if (auto pool = failed->column_optional_text(10); pool && *pool) read.pool_id = **pool;
    if (auto pool = failed->column_optional_text(11); pool && *pool) shown.pool_name = **pool;
    shown.target_name = read.pool_id && *read.pool_id == row.target_remote && shown.pool_name
                            ? *shown.pool_name
                            : row.target_remote;
    shown.target_path = row.target_path;
    rows.push_back(std::move(read));
  }
  return rows;
}

}  // namespace

Result<std::vector<SyncFailure>> load_unsettled_failures(Database& db) {
  auto rows = read_failed_rows(db);
  if (!rows) return fail(std::move(rows.error()));

  // A copy that did not send the file (its policy kept the remote copy, no
  // pool member took it, …) wrote a failed history row of the file's own
  // under the copy's task id; the history keeps paths as lossy text. A copy
  // of a folder stands for the file's upload only where it sent it: the
  // record holds the file on the same target from that copy on. One of a
  // folder that no longer held it (the file removed, the disk unmounted,
  // another folder there) sent nothing of it.
  auto later = Statement::prepare(
      db,
      "SELECT 1 FROM task_queue AS later WHERE later.target_remote = ?1 AND later.local_path IN "
      "(?2, ?3) AND later.target_path IN (?4, ?5) AND later.rule_id = ?6 AND later.status = "
      "'completed' AND later.rowid > ?7 AND NOT EXISTS (SELECT 1 FROM transfer_history AS "
      "left_out WHERE left_out.task_id = later.id AND left_out.local_path = ?8 AND "
      "left_out.status <> 'completed') AND (later.local_path = ?9 OR EXISTS (SELECT 1 FROM "
      "sent_files AS sent WHERE sent.rule_id = ?6 AND sent.local_path = ?9 AND julianday(sent.sent_at) "
      ">= julianday(later.created_at) AND (sent.remote = ?10 OR sent.remote IN (SELECT remote_name FROM "
      "jbod_members WHERE jbod_id = ?10 OR jbod_id IN (SELECT jbod_id FROM jbod_members WHERE "
      "remote_name = ?10))))) LIMIT 1");
  SameTargetRemotes same_target(db);
  const auto settled = [&](const FailedRow& row, const std::string& shown) {
    if (!later) return false;
    for (const CoveringTask& covering : covering_tasks(row)) {
      for (const std::string& remote : same_target.of(row.target_remote)) {
        later->reset();
        if (!later->bind_all(remote, covering.local_path, covering.local_path_with_slash,
                             covering.target_path, covering.target_path_with_slash, row.rule_id,
                             row.rowid, shown, row.local_path, row.target_remote))
          continue;
        auto step = later->step();
        if (step && *step == Step::Row) return true;
      }
    }
    return false;
  };

  // Oldest first, so the newest failed row of a key is the one shown.
  std::vector<SyncFailure> failures;
  std::map<FailureKey, std::size_t> seen;
  for (ReadFailure& read : *rows) {
    if (settled(read.row, read.shown.local_path)) continue;
    FailureKey key{read.row.rule_id, read.pool_id.value_or(read.row.target_remote),
                   read.row.target_path, read.row.local_path};
    auto [at, fresh] = seen.try_emplace(std::move(key), failures.size());
    if (fresh) {
      failures.push_back(std::move(read.shown));
      continue;
    }
    const std::uint32_t before = failures[at->second].failures;
    failures[at->second] = std::move(read.shown);
    failures[at->second].failures = before + 1;
  }
  std::ranges::reverse(failures);
  std::ranges::stable_sort(failures, std::ranges::greater{}, &SyncFailure::failed_at);
  return failures;
}

std::uint32_t count_unsettled_failures(Database& db) {
  auto failures = load_unsettled_failures(db);
  return failures ? static_cast<std::uint32_t>(failures->size()) : 0;
}

Result<std::vector<std::string>> failed_paths_below(Database& db, std::string_view rule_id,
                                                    std::string_view path) {
  const std::string folder = without_trailing_slashes(std::string(path));
  const PathsBelow below = paths_below(folder);
  auto statement = Statement::prepare(
      db,
      "SELECT DISTINCT local_path FROM task_queue AS task WHERE rule_id = ?1 AND status = "
      "'failed' AND (local_path = ?2 OR (local_path >= ?3 AND local_path < ?4)) AND NOT EXISTS "
      "(SELECT 1 FROM removed_failures AS removed WHERE removed.task_id = task.id) ORDER BY "
      "local_path");
  if (!statement) return fail(std::move(statement.error()));
  if (auto bound = statement->bind_all(rule_id, folder, below.from, below.to); !bound)
    return fail(std::move(bound.error()));
  return first_column_texts(*statement);
}

Result<std::int64_t> settle_removed_failures(Database& db, std::string_view rule_id,
                                             const std::vector<std::string>& paths) {
  if (paths.empty()) return 0;
  auto transaction = Transaction::begin(db, TransactionKind::Immediate);
  if (!transaction) return fail(std::move(transaction.error()));
  auto statement = Statement::prepare(
      db,
      "INSERT OR IGNORE INTO removed_failures (task_id) SELECT id FROM task_queue WHERE "
      "rule_id = ?1 AND local_path = ?2 AND status = 'failed'");
  if (!statement) return fail(std::move(statement.error()));
  std::int64_t settled = 0;
  for (const std::string& path : paths) {
    statement->reset();
    if (auto bound = statement->bind_all(rule_id, path); !bound)
      return fail(std::move(bound.error()));
    if (auto step = statement->step(); !step) return fail(std::move(step.error()));
    settled += db.changes();
  }
  if (auto committed = transaction->commit(); !committed) return fail(std::move(committed.error()));
  return settled;
}

}  // namespace vk
