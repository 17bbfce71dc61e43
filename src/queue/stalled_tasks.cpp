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
  // One batch at a time per remote: the answers of its own uploads bring
  // the next.
  return send_again(remote, kStalledBatchSize, any_task_pending).size();
}

std::optional<QueueTask> StalledTasks::probe(const std::string& remote) {
  std::vector<QueueTask> sent = send_again(remote, 1, any_task_unfinished);
  if (sent.empty()) return std::nullopt;
  return std::move(sent.front());
}

std::vector<QueueTask> StalledTasks::send_again(
    const std::string& remote, std::size_t limit,
    bool (*last_still_out)(Database&, const std::vector<std::string>&)) {
  std::vector<QueueTask> sent;
  if (queue_->closed()) return sent;
  auto db = open_plain_connection(queue_->db_path());
  if (!db) return sent;
  std::lock_guard lock(mutex_);
  std::vector<std::string>& last = last_batch_[remote];
  if (!last.empty() && last_still_out(*db, last)) return sent;
  last.clear();

  auto stalled = load_stalled_tasks(*db, remote, kConnectionAdvicePrefix);
  if (!stalled) {
    log_warn(kTarget, "Error leyendo tareas fallidas de '{}': {}", remote, stalled.error());
    return sent;
  }
  for (QueueTask& task : stalled->tasks) {
    if (last.size() == limit) break;
    if (check_ && !check_(*db, task)) continue;
    // Stored first, so that the next answer sees the batch still waiting and
    // a restart picks the row up.
    if (!update_task_status(*db, task.id, "pending", task.last_error)) continue;
    last.push_back(task.id);
    task.status = TaskStatus::Pending;
    sent.push_back(task);
    queue_->enqueue_after(std::move(task), std::chrono::milliseconds(0));
  }
  if (!last.empty() && limit > 1)
    log_info(kTarget, "'{}' responde: {} tareas fallidas por conexión vuelven a la cola", remote,
             last.size());
  return sent;
}

}  // namespace vk
