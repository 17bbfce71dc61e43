// Rows an earlier run of the program left unfinished, handed to the workers
// again: interrupted and crashed jobs, waiting retries.
#include <map>
#include <unordered_map>

#include "lib/logging.h"
#include "queue/queue.h"
#include "storage/accessors.h"

namespace vk {
namespace {

constexpr std::string_view kTarget = "zadurivud_ivo::queue";

}  // namespace

Result<std::int64_t> reclaim_crashed_tasks(Database& db) {
  auto changed = reset_in_progress_tasks(db);
  if (changed && *changed > 0)
    log_warn(kTarget, "{} tareas quedaron en curso tras un cierre inesperado; se reanudan",
             *changed);
  return changed;
}

namespace {

// Whether `path` is the cloud folder `base` or lies below it.
bool cloud_within(std::string_view path, std::string_view base) {
  while (base.size() > 1 && base.ends_with('/')) base.remove_suffix(1);
  if (base.empty() || base == "/") return true;
  return path == base || (path.starts_with(base) && path.size() > base.size() &&
                          path[base.size()] == '/');
}

// The pool target of the rule whose members include the remote a stored
// task went to: the row keeps the member only, and the pool is what tells
// two tasks of one copy apart from two copies. A member that has left the
// pool since is placed again by its job: its row is the pool's whose cloud
// folder holds its path, unless a target of the rule sends to that remote
// itself.
std::string pool_of_member(Database& db, const SyncRule& rule, const QueueTask& task,
                           std::map<std::string, std::vector<JbodMemberRow>>& pools) {
  std::string left_member_of;
  bool plain = false;
  for (const SyncTarget& target : rule.targets) {
    if (!target.jbod_id) {
      plain = plain || target.remote_name == task.target_remote;
      continue;
    }
    auto known = pools.find(*target.jbod_id);
    if (known == pools.end()) {
      auto members = get_jbod_members(db, *target.jbod_id);
      known = pools.emplace(*target.jbod_id, members.value_or(std::vector<JbodMemberRow>{})).first;
    }
    for (const JbodMemberRow& member : known->second)
      if (member.remote_name == task.target_remote) return *target.jbod_id;
    if (left_member_of.empty() && cloud_within(task.target_path, target.remote_path))
      left_member_of = *target.jbod_id;
  }
  return plain ? std::string() : left_member_of;
}

// The rows read, each with its rule's current conflict strategy, folder and
// pool; a row whose rule no longer exists (written while the rule was being
// deleted, or by a factory reset's last moments) goes, as the rule's
// deletion took its other rows, and is left out.
Result<std::vector<QueueTask>> with_their_rules(Database& db, Result<WaitingTasks> waiting) {
  if (!waiting) return fail(std::move(waiting.error()));
  auto rules = load_sync_rules(db);
  if (!rules) return fail(std::move(rules.error()));
  std::unordered_map<std::string, const SyncRule*> by_id;
  for (const auto& rule : *rules) by_id.emplace(rule.id, &rule);
  for (const std::string& error : waiting->unreadable)
    log_warn(kTarget, "Tarea almacenada ilegible: {}", error);

  std::vector<QueueTask> tasks;
  std::vector<std::string> orphans;
  std::map<std::string, std::vector<JbodMemberRow>> pools;  // read once per pool
  for (QueueTask& task : waiting->tasks) {
    auto rule = by_id.find(task.rule_id);
    if (rule == by_id.end()) {
      orphans.push_back(task.id);
      continue;
    }
    task.conflict_strategy = rule->second->conflict_strategy;
    task.filter_preset = rule->second->filter_preset;
    task.rule_folder = rule->second->source_path;
    task.target_pool = pool_of_member(db, *rule->second, task, pools);
    tasks.push_back(std::move(task));
  }
  for (const auto& id : orphans) (void)delete_task(db, id);
  return tasks;
}

}  // namespace

Result<std::vector<QueueTask>> load_stored_tasks(Database& db) {
  return with_their_rules(db, load_waiting_tasks(db));
}

Result<std::vector<QueueTask>> load_remote_pending_tasks(Database& db, const std::string& remote,
                                                         std::uint32_t limit) {
  return with_their_rules(db, load_pending_remote_tasks(db, remote, limit));
}

Result<std::size_t> requeue_stored_tasks(
    TaskQueue& queue, Database& db,
    const std::function<std::chrono::seconds(std::uint32_t)>& retry_delay) {
  auto tasks = load_stored_tasks(db);
  if (!tasks) return fail(std::move(tasks.error()));
  for (auto& task : *tasks) {
    std::chrono::milliseconds delay{0};
    if (task.status == TaskStatus::RetryPending)
      delay = retry_delay(task.retry_count == 0 ? 1 : task.retry_count);
    task.status = TaskStatus::Pending;
    queue.enqueue_after(std::move(task), delay);
  }
  if (!tasks->empty())
    log_info(kTarget, "{} tareas almacenadas devueltas a la cola", tasks->size());
  return tasks->size();
}

}  // namespace vk
