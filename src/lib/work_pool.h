// A fixed number of threads running posted work, oldest first, so that a
// burst of work never starts more threads than that. Shutdown drops what has
// not started and waits, bounded, for what runs.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "lib/owned_thread.h"

namespace vk {

class WorkPool {
 public:
  explicit WorkPool(unsigned width);  // 0 is taken as 1
  ~WorkPool();                        // `join`
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  unsigned width() const { return width_; }
  // False (and `work` dropped) once the pool is stopping.
  bool post(std::function<void()> work);
  // Runs everything posted so far, then ends the threads.
  void join();
  // Drops the work that has not started and refuses more; the running work
  // goes on. Does not wait.
  void close();
  // `close`, then waits until `deadline` for the running work. True when
  // every thread ended.
  bool shut_down(StopClock::time_point deadline);

 private:
  struct Shared {
    std::mutex mutex;
    std::condition_variable_any has_work;
    std::deque<std::function<void()>> pending;
    bool closing = false;  // no new work; threads end once `pending` is empty
  };
  void start_thread_locked();

  const unsigned width_;
  std::shared_ptr<Shared> shared_;
  std::mutex threads_mutex_;
  std::vector<OwnedThread> threads_;
};

}  // namespace vk
