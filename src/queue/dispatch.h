// What a free worker runs next, for the workers of this folder only. Tasks
// come off the channel in order; one starts when no running job writes the
// same remote object (the same remote path, or a folder that holds it, on
// the same remote or pool, whatever rule made it), its remote's share of the
// workers (`remote_share_admits`) takes one more and its remote's breaker
// lets it through. The others wait, in memory up to a bound per remote and
// beyond it in their rows alone, read back once their remote takes work
// again; a pool task that its member's breaker holds back is offered once to
// another member. Of the tasks of one copy that wait, in memory or read
// back from their rows, only the newest stays; the others leave the queue.
// The next attempt of a task that arrives while its attempt still runs
// waits for that run to end.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "queue/queue.h"

namespace vk {

// The copy a task writes: rule, rule target, target path and local path.
// Tasks with the same key differ only in when they were made.
std::string copy_key(const QueueTask& task);

class TaskDispatch {
 public:
  struct Limits {
    std::uint32_t workers = 1;
    std::size_t held_per_remote = kHeldPerRemote;
    std::size_t waiting = kTaskChannelSlots;  // tasks in memory that have not started
  };

  TaskDispatch(std::shared_ptr<TaskQueue> queue, std::shared_ptr<CircuitBreakers> breakers,
               std::function<std::optional<std::size_t>()> remotes_in_use, Limits limits);

  // Takes the channel's tasks in until it is closed and drained.
  void run_intake();
  // The next task a worker may start; none once the queue is closed.
  std::optional<QueueTask> take();
  // A job's outcome, told to its remote's breaker.
  void record(const JobOutcome& outcome);
  // The job of `task_id` is over, whatever its end.
  void finished(const std::string& task_id);
  // Told each waiting task that a newer one of the same copy replaced. Set
  // before the intake starts.
  void on_replaced(std::function<void(const QueueTask&)> hook) { on_replaced_ = std::move(hook); }
  // Asked, once per task and member, of a pool task that its member's
  // breaker holds back: the task placed on another member (its row stored,
  // the held one's removed), or none when it stays. Set before the intake
  // starts.
  void on_held_in_pool(std::function<std::optional<QueueTask>(const QueueTask&)> hook) {
    held_in_pool_ = std::move(hook);
  }

 private:
  struct Waiting {
    QueueTask task;
    std::string key;       // its copy: rule, target, target path and local path
    bool warned = false;   // the open breaker's line was written for it
    bool offered = false;  // offered to another member of its pool
    bool moving = false;   // being offered now: it does not start meanwhile
  };
  struct Running {
    QueueTask task;
    bool probe = false;     // the one task a probing breaker let through
    bool recorded = false;  // its outcome reached the breaker
    // Its next attempt, handed back before this run ended: admitted then.
    std::optional<QueueTask> next_attempt{};
  };
  struct RemoteLoad {
    std::uint32_t running = 0;
    std::size_t waiting = 0;  // in memory, not started
    bool spilled = false;     // some of its tasks wait in their rows only
    std::uint64_t spills = 0;
    bool read_back = false;  // rows were read back: the channel may still bring them
  };

  void admit(QueueTask task);
  enum class Row { Unreadable, Missing, Waiting, Moved };
  Row row_of(const QueueTask& task) const;
  std::optional<QueueTask> start_next_locked();
  bool overlaps_running_locked(const QueueTask& task) const;
  bool newer_running_locked(const QueueTask& task, const std::string& key) const;
  bool within_share_locked(const std::string& remote);
  bool takes_work_locked(const std::string& remote);
  void hold_back_locked(Waiting& waiting);
  void offer_elsewhere_locked(Waiting& waiting);
  bool move_held(std::unique_lock<std::mutex>& lock);
  void drop_unqueued(const QueueTask& task);
  std::optional<std::string> remote_to_read_back_locked();
  void read_back(std::unique_lock<std::mutex>& lock, const std::string& remote);
  void refresh_remote_count(std::unique_lock<std::mutex>& lock);

  std::shared_ptr<TaskQueue> queue_;
  std::shared_ptr<CircuitBreakers> breakers_;
  std::function<std::optional<std::size_t>()> remotes_in_use_;
  Limits limits_;
  std::function<void(const QueueTask&)> on_replaced_;
  std::function<std::optional<QueueTask>(const QueueTask&)> held_in_pool_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool closed_ = false;
  bool reading_back_ = false;
  bool moving_ = false;
  std::deque<std::string> to_move_;  // keys of pool tasks to offer elsewhere
  std::size_t remote_count_ = 1;
  std::chrono::steady_clock::time_point counted_at_{};
  std::list<Waiting> waiting_;  // in arrival order
  std::unordered_map<std::string, std::list<Waiting>::iterator> waiting_by_key_;
  std::unordered_set<std::string> waiting_ids_;
  std::unordered_map<std::string, Running> running_;  // by task id
  std::map<std::string, RemoteLoad> remotes_;
};

}  // namespace vk
