// The order in which waiting tasks take the workers; see dispatch.h.
#include "queue/dispatch.h"

#include <set>
#include <utility>
#include <vector>

#include "lib/logging.h"
#include "lib/path_text.h"
#include "queue/remote_share.h"
#include "storage/accessors.h"
#include "storage/db.h"

namespace vk {
namespace {

constexpr std::string_view kTarget = "zadurivud_ivo::queue";
constexpr std::string_view kBreakerTarget = "zadurivud_ivo::orchestrator::circuit_breaker";

// Waits end at least this often, so that a reset time that has passed, a
// pause that ended or a closed queue is seen without a signal of its own.
constexpr std::chrono::milliseconds kRecheck{250};
// How often the number of remotes the rules name is read again.

RemoteAnswer answer_of(const JobOutcome& outcome) {
  if (outcome.end == JobEnd::Completed) return RemoteAnswer::Reached;
  if (outcome.message && is_connection_advice(*outcome.message)) return RemoteAnswer::Unreachable;
  return RemoteAnswer::Unknown;
}

}  // namespace

TaskDispatch::TaskDispatch(std::shared_ptr<TaskQueue> queue,
                           std::shared_ptr<CircuitBreakers> breakers,
                           std::function<std::optional<std::size_t>()> remotes_in_use,
                           Limits limits)
    : queue_(std::move(queue)),
      breakers_(std::move(breakers)),
      remotes_in_use_(std::move(remotes_in_use)),
      limits_(limits) {
  // Counted before any worker starts, so that none takes a task on a share
  // not yet known; later counts come while the workers run.
  if (remotes_in_use_) {
    if (const std::optional<std::size_t> count = remotes_in_use_()) remote_count_ = *count;
    counted_at_ = std::chrono::steady_clock::now();
  }
}

void TaskDispatch::run_intake() {
  TaskChannel& channel = *queue_->channel();
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      while (!closed_ && !queue_->closed() && waiting_.size() >= limits_.waiting)
        changed_.wait_for(lock, kRecheck);
      if (closed_ || queue_->closed()) break;
    }
    auto task = channel.receive();
    if (!task) break;
    admit(std::move(*task));
  }
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  changed_.notify_all();
}

// What the task's row says of it. A task whose rows were read back may
// come off the channel as well: that copy goes once its row shows it
// started, ended or was replaced.
TaskDispatch::Row TaskDispatch::row_of(const QueueTask& task) const {
  auto db = open_plain_connection(queue_->db_path());
  if (!db) return Row::Unreadable;
  auto state = load_task_row_state(*db, task.id);
  if (!state) return Row::Unreadable;
  if (!*state) return Row::Missing;
  return (*state)->status == TaskStatus::Pending && (*state)->retry_count == task.retry_count
             ? Row::Waiting
             : Row::Moved;
}

void TaskDispatch::admit(QueueTask task) {
  bool check_row = false;
  bool may_spill = false;
  {
    std::lock_guard lock(mutex_);
    const RemoteLoad& load = remotes_[task.target_remote];
    check_row = load.read_back;
    may_spill = load.waiting >= limits_.held_per_remote;
  }
  // Only a task whose row is stored may wait in its row alone.
  Row row = Row::Unreadable;
  if (check_row || may_spill) row = row_of(task);
  if (check_row && (row == Row::Missing || row == Row::Moved)) {
    log_debug(kTarget, "Tarea {} ya no está pendiente: se omite", task.id);
    return;
  }
  const bool stored = row == Row::Waiting;

  std::optional<QueueTask> replaced;
  {
    std::lock_guard lock(mutex_);
    if (auto running = running_.find(task.id); running != running_.end()) {
      // The timer may hand back the next attempt before the worker that
      // scheduled it is done with this one: it waits for that end. Only
      // the same attempt again is a duplicate.
      Running& run = running->second;
      if (task.retry_count > run.task.retry_count &&
          (!run.next_attempt || task.retry_count > run.next_attempt->retry_count)) {
        log_debug(kTarget, "Tarea {}: el intento {} espera al final del que corre", task.id,
                  task.retry_count);
        run.next_attempt = std::move(task);
        return;
      }
      log_debug(kTarget, "Tarea {} ya está en la cola: se omite", task.id);
      return;
    }
    if (waiting_ids_.contains(task.id)) {
      log_debug(kTarget, "Tarea {} ya está en la cola: se omite", task.id);
      return;
    }
    std::string key = copy_key(task);
    if (auto same = waiting_by_key_.find(key); same != waiting_by_key_.end()) {
      // The newer task uploads the file as it is then; the one it replaces
      // never ran, so it leaves no trace but its removed row.
      Waiting& entry = *same->second;
      log_debug(kTarget, "Tarea {} sustituida por {}: {}", entry.task.id, task.id,
                lossy_path(task.local_path));
      replaced = entry.task;
      // A pool may have chosen another member for the newer one.
      --remotes_[entry.task.target_remote].waiting;
      ++remotes_[task.target_remote].waiting;
      waiting_ids_.erase(entry.task.id);
      waiting_ids_.insert(task.id);
      entry.task = std::move(task);
      entry.warned = false;
      entry.offered = false;
    } else {
      RemoteLoad& load = remotes_[task.target_remote];
      if (stored && load.waiting >= limits_.held_per_remote &&
          !takes_work_locked(task.target_remote)) {
        load.spilled = true;
        ++load.spills;
        Waiting spilled{std::move(task), std::move(key)};
        hold_back_locked(spilled);
        log_debug(kTarget, "Tarea {} espera en su fila hasta que '{}' admita trabajo: {}",
                  spilled.task.id, spilled.task.target_remote, lossy_path(spilled.task.local_path));
        return;
      }
      if (overlaps_running_locked(task))
        log_debug(kTarget, "En espera de la subida en curso: {} → {}:{}",
                  lossy_path(task.local_path), task.target_remote, utf8_lossy(task.target_path));
      ++load.waiting;
      waiting_ids_.insert(task.id);
      waiting_.push_back(Waiting{std::move(task), key});
      waiting_by_key_.emplace(std::move(key), std::prev(waiting_.end()));
    }
  }
  changed_.notify_all();
  if (replaced) drop_unqueued(*replaced);
}

// A task that never ran and will not: its row goes, and so does what was
// placed for it.
void TaskDispatch::drop_unqueued(const QueueTask& task) {
  if (auto db = open_plain_connection(queue_->db_path())) (void)delete_task(*db, task.id);
  if (on_replaced_) on_replaced_(task);
}

bool TaskDispatch::overlaps_running_locked(const QueueTask& task) const {
  for (const auto& [id, running] : running_) {
    if (tasks_overlap(task, running.task)) return true;
  }
  return false;
}

// A task of the same copy made later than `task` is running: `task` has
// nothing left to send.
bool TaskDispatch::newer_running_locked(const QueueTask& task, const std::string& key) const {
  for (const auto& [id, running] : running_) {
    if (running.task.created_at > task.created_at && copy_key(running.task) == key) return true;
  }
  return false;
}

// While the rules name more than one remote, remotes that hang never hold
// every worker (see `remote_share_admits`).
bool TaskDispatch::within_share_locked(const std::string& remote) {
  return remote_share_admits(limits_.workers, remote_count_,
                             static_cast<std::uint32_t>(running_.size()), remotes_[remote].running);
}

bool TaskDispatch::takes_work_locked(const std::string& remote) {
  return within_share_locked(remote) && breakers_->would_allow(remote);
}

// The open breaker's line, once per task it holds back.
void TaskDispatch::hold_back_locked(Waiting& waiting) {
  if (waiting.warned) return;
  const CircuitBreaker breaker = breakers_->get(waiting.task.target_remote);
  if (breaker.state.kind != BreakerStateKind::Open) return;
  waiting.warned = true;
  const auto left = breaker.state.open_until - std::chrono::steady_clock::now();
  log_warn(kBreakerTarget, "Circuit breaker ABIERTO para '{}' — tarea aplazada {} s: {}",
           breaker.name,
           std::max<std::int64_t>(0, std::chrono::ceil<std::chrono::seconds>(left).count()),
           lossy_path(waiting.task.local_path));
}

std::optional<QueueTask> TaskDispatch::start_next_locked() {
  std::unordered_set<std::string> refused;
  for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
    if (it->moving) continue;
    const std::string& remote = it->task.target_remote;
    RemoteLoad& load = remotes_[remote];
    if (!within_share_locked(remote) || overlaps_running_locked(it->task)) continue;
    // Asked last, since a probing breaker lets through only the task that
    // then starts.
    const BreakerPass pass =
        refused.contains(remote) ? BreakerPass::Refused : breakers_->allow(remote);
    if (pass == BreakerPass::Refused) {
      refused.insert(remote);
      hold_back_locked(*it);
      offer_elsewhere_locked(*it);
      continue;
    }
    QueueTask task = std::move(it->task);
    waiting_by_key_.erase(it->key);
    waiting_ids_.erase(task.id);
    waiting_.erase(it);
    --load.waiting;
    ++load.running;
    running_.emplace(task.id, Running{task, pass == BreakerPass::Probe, false});
    return task;
  }
  return std::nullopt;
}

// A pool task need not wait for its member's breaker while another member
// takes work: it is offered there once (the hook decides, off the lock).
void TaskDispatch::offer_elsewhere_locked(Waiting& waiting) {
  if (!held_in_pool_ || waiting.task.target_pool.empty() || waiting.offered) return;
  waiting.offered = true;
  to_move_.push_back(waiting.key);
}

// One held pool task offered to another member: true when one was (the
// lock was let go meanwhile), false when none waits for it.
bool TaskDispatch::move_held(std::unique_lock<std::mutex>& lock) {
  if (moving_ || to_move_.empty()) return false;
  const std::string key = std::move(to_move_.front());
  to_move_.pop_front();
  auto found = waiting_by_key_.find(key);
  if (found == waiting_by_key_.end() || found->second->moving) return true;
  found->second->moving = true;
  const QueueTask held = found->second->task;
  moving_ = true;
  lock.unlock();
  std::optional<QueueTask> moved = held_in_pool_(held);
  lock.lock();
  moving_ = false;
  found = waiting_by_key_.find(key);
  if (found == waiting_by_key_.end()) {
    if (moved) {
      lock.unlock();
      drop_unqueued(*moved);
      lock.lock();
    }
    return true;
  }
  Waiting& entry = *found->second;
  entry.moving = false;
  if (entry.task.id != held.id) {
    // A newer task of that copy came meanwhile: it is the one that runs.
    if (moved) {
      lock.unlock();
      drop_unqueued(*moved);
      lock.lock();
    }
  } else if (moved) {
    --remotes_[held.target_remote].waiting;
    ++remotes_[moved->target_remote].waiting;
    waiting_ids_.erase(held.id);
    waiting_ids_.insert(moved->id);
    entry.task = std::move(*moved);
    entry.warned = false;
    entry.offered = false;
  }
  changed_.notify_all();
  return true;
}

std::optional<std::string> TaskDispatch::remote_to_read_back_locked() {
  if (reading_back_) return std::nullopt;
  for (auto& [remote, load] : remotes_) {
    if (load.spilled && load.waiting < std::max<std::size_t>(1, limits_.held_per_remote / 2) &&
        takes_work_locked(remote))
      return remote;
  }
  return std::nullopt;
}

void TaskDispatch::read_back(std::unique_lock<std::mutex>& lock, const std::string& remote) {
  reading_back_ = true;
  const std::uint64_t spills = remotes_[remote].spills;
  // Rows already in memory come back too, and so may those of tasks just
  // started; asking for that many more keeps the batch full, and the rows of
  // one copy that wait together in one batch.
  const auto limit = static_cast<std::uint32_t>(limits_.held_per_remote + remotes_[remote].waiting +
                                                remotes_[remote].running);
  lock.unlock();
  Result<std::vector<QueueTask>> rows = fail("sin base de datos");
  if (auto db = open_plain_connection(queue_->db_path()))
    rows = load_remote_pending_tasks(*db, remote, limit);
  lock.lock();
  reading_back_ = false;
  RemoteLoad& load = remotes_[remote];
  if (!rows) {
    log_warn(kTarget, "Error leyendo tareas en espera de '{}': {}", remote, rows.error());
    return;  // tried again at the next wake-up
  }
  load.read_back = true;
  std::size_t added = 0;
  // Rows come oldest first (by the time their tasks were made), so of
  // several of one copy each later one replaces the one before it, and one
  // already waiting is replaced by a row made after it.
  std::vector<QueueTask> replaced;
  for (QueueTask& task : *rows) {
    if (running_.contains(task.id) || waiting_ids_.contains(task.id)) continue;
    std::string key = copy_key(task);
    task.status = TaskStatus::Pending;
    if (newer_running_locked(task, key)) {
      replaced.push_back(std::move(task));
      continue;
    }
    if (auto same = waiting_by_key_.find(key); same != waiting_by_key_.end()) {
      Waiting& entry = *same->second;
      if (task.created_at < entry.task.created_at) {
        replaced.push_back(std::move(task));
        continue;
      }
      log_debug(kTarget, "Tarea {} sustituida por {}: {}", entry.task.id, task.id,
                lossy_path(task.local_path));
      --remotes_[entry.task.target_remote].waiting;
      ++load.waiting;
      waiting_ids_.erase(entry.task.id);
      waiting_ids_.insert(task.id);
      replaced.push_back(std::exchange(entry.task, std::move(task)));
      entry.warned = false;
      entry.offered = false;
      continue;
    }
    ++load.waiting;
    ++added;
    waiting_ids_.insert(task.id);
    waiting_.push_back(Waiting{std::move(task), key});
    waiting_by_key_.emplace(std::move(key), std::prev(waiting_.end()));
  }
  if (rows->size() < limit && load.spills == spills) load.spilled = false;
  if (added > 0) log_debug(kTarget, "'{}': {} tareas vuelven de sus filas", remote, added);
  if (!replaced.empty()) {
    lock.unlock();
    for (const QueueTask& task : replaced) drop_unqueued(task);
    lock.lock();
  }
  changed_.notify_all();
}

void TaskDispatch::refresh_remote_count(std::unique_lock<std::mutex>& lock) {
  if (!remotes_in_use_) return;
  const auto now = std::chrono::steady_clock::now();
  if (now - counted_at_ < kRemoteCountAge) return;
  counted_at_ = now;
  lock.unlock();
  const std::optional<std::size_t> count = remotes_in_use_();
  lock.lock();
  if (count) remote_count_ = *count;
}

std::optional<QueueTask> TaskDispatch::take() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (closed_ || queue_->closed()) return std::nullopt;
    refresh_remote_count(lock);
    if (!queue_->paused()) {
      if (auto task = start_next_locked()) return task;
    }
    if (move_held(lock)) continue;
    if (auto remote = remote_to_read_back_locked()) {
      read_back(lock, *remote);
      continue;
    }
    changed_.wait_for(lock, kRecheck);
  }
}

void TaskDispatch::record(const JobOutcome& outcome) {
  bool probe = false;
  {
    std::lock_guard lock(mutex_);
    if (auto running = running_.find(outcome.task.id); running != running_.end()) {
      probe = running->second.probe;
      running->second.recorded = true;
    }
  }
  // A pool's copy that went to another member tells that member's breaker
  // what came of it, and the breakers of those that refused the connection
  // on the way; the task's remote hears nothing it did not answer.
  const std::string& own = outcome.task.target_remote;
  const std::string& went_to = outcome.remote.empty() ? own : outcome.remote;
  std::set<std::string> told;
  for (const std::string& member : outcome.unreachable)
    if (told.insert(member).second)
      breakers_->record(member, RemoteAnswer::Unreachable, member == own && probe);
  if (told.insert(went_to).second)
    breakers_->record(went_to, answer_of(outcome), went_to == own && probe);
  if (probe && told.insert(own).second) breakers_->record(own, RemoteAnswer::Unknown, true);
  changed_.notify_all();
}

void TaskDispatch::finished(const std::string& task_id) {
  std::optional<QueueTask> next_attempt;
  {
    std::lock_guard lock(mutex_);
    auto running = running_.find(task_id);
    if (running == running_.end()) return;
    const std::string& remote = running->second.task.target_remote;
    // A probe that ended without an outcome (cut by the shutdown, or a job
    // that threw) must not keep its breaker waiting for one.
    if (running->second.probe && !running->second.recorded)
      breakers_->record(remote, RemoteAnswer::Unknown, true);
    --remotes_[remote].running;
    next_attempt = std::move(running->second.next_attempt);
    running_.erase(running);
  }
  if (next_attempt) admit(std::move(*next_attempt));
  changed_.notify_all();
}

}  // namespace vk
