// Uploads whose attempts ran out while their remote could not be reached,
// sent again once that remote answers.
#include "lib/logging.h"
#include "queue/queue.h"
#include "storage/accessors.h"
#include "storage/db.h"

namespace vk {
namespace {

constexpr std::string_view kTarget = "zadurivud_ivo::queue";

}  // namespace

bool is_connection_advice(std::string_view message) {
  return message.starts_with(kConnectionAdvicePrefix);
}

StalledTasks::StalledTasks(std::shared_ptr<TaskQueue> queue, StalledTaskCheck check)
    : queue_(std::move(queue)), check_(std::move(check)) {}

std::size_t StalledTasks::remote_answered(const std::string& remote) {
  if (queue_->closed()) return 0;
  auto db = open_plain_connection(queue_->db_path());
  if (!db) return 0;
  // One batch at a time per remote: the answers of its own uploads bring
  // the next.
  std::lock_guard lock(mutex_);
  std::vector<std::string>& last = last_batch_[remote];
  if (!last.empty() && any_task_pending(*db, last)) return 0;
  last.clear();

  auto stalled = load_stalled_tasks(*db, remote, kConnectionAdvicePrefix);
  if (!stalled) {
    log_warn(kTarget, "Error leyendo tareas fallidas de '{}': {}", remote, stalled.error());
    return 0;
  }
  for (QueueTask& task : stalled->tasks) {
    if (last.size() == kStalledBatchSize) break;
    if (check_ && !check_(*db, task)) continue;
    // Stored first, so that the next answer sees the batch still waiting and
    // a restart picks the row up.
    if (!update_task_status(*db, task.id, "pending", task.last_error)) continue;
    last.push_back(task.id);
    task.status = TaskStatus::Pending;
    queue_->enqueue_after(std::move(task), std::chrono::milliseconds(0));
  }
  if (!last.empty())
    log_info(kTarget, "'{}' responde: {} tareas fallidas por conexión vuelven a la cola", remote,
             last.size());
  return last.size();
}

}  // namespace vk
