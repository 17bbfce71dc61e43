// The failed tasks the status still counts as errors: a failed row stops
// counting once its file was sent after all, while the row and its history
// entry stay as they are.
#include <map>
#include <optional>
#include <string>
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

std::uint32_t count_unsettled_failures(Database& db) {
  auto failed = Statement::prepare(
      db,
      "SELECT task.rowid, task.rule_id, task.local_path, task.target_remote, task.target_path, "
      "rule.source_path FROM task_queue AS task LEFT JOIN sync_rules AS rule ON rule.id = "
      "task.rule_id WHERE task.status = 'failed'");
  if (!failed) return 0;
  std::vector<FailedRow> rows;
  for (;;) {
    auto step = failed->step();
    if (!step) return 0;
    if (*step == Step::Done) break;
    FailedRow row;
    auto rowid = failed->column_int64(0);
    auto rule = failed->column_text(1);
    auto local = failed->column_text(2);
    auto remote = failed->column_text(3);
    auto target = failed->column_text(4);
    auto folder = failed->column_optional_text(5);
    // A row that cannot be read stays an error.
    if (rowid) row.rowid = *rowid;
    if (rule) row.rule_id = std::move(*rule);
    if (local) row.local_path = std::move(*local);
    if (remote) row.target_remote = std::move(*remote);
    if (target) row.target_path = std::move(*target);
    if (folder) row.rule_folder = std::move(*folder);
    rows.push_back(std::move(row));
  }

  // A copy that did not send the file (its policy kept the remote copy, no
  // pool member took it, …) wrote a failed history row of the file's own
  // under the copy's task id; the history keeps paths as lossy text.
  auto later = Statement::prepare(
      db,
      "SELECT 1 FROM task_queue AS later WHERE later.target_remote = ?1 AND later.local_path IN "
      "(?2, ?3) AND later.target_path IN (?4, ?5) AND later.rule_id = ?6 AND later.status = "
      "'completed' AND later.rowid > ?7 AND NOT EXISTS (SELECT 1 FROM transfer_history AS "
      "left_out WHERE left_out.task_id = later.id AND left_out.local_path = ?8 AND "
      "left_out.status <> 'completed') LIMIT 1");
  if (!later) return static_cast<std::uint32_t>(rows.size());
  SameTargetRemotes same_target(db);
  std::uint32_t unsettled = 0;
  for (const FailedRow& row : rows) {
    const std::string shown = lossy_path(std::filesystem::path(row.local_path));
    bool settled = false;
    for (const CoveringTask& covering : covering_tasks(row)) {
      for (const std::string& remote : same_target.of(row.target_remote)) {
        later->reset();
        if (!later->bind_all(remote, covering.local_path, covering.local_path_with_slash,
                             covering.target_path, covering.target_path_with_slash, row.rule_id,
                             row.rowid, shown))
          continue;
        auto step = later->step();
        settled = step && *step == Step::Row;
        if (settled) break;
      }
      if (settled) break;
    }
    if (!settled) ++unsettled;
  }
  return unsettled;
}

}  // namespace vk
