// A fixed number of threads running posted work, oldest first, so that a
// burst of work never starts more threads than that. Work may be posted
// under a key, with a rule for how many of one key run at once: the oldest
// work that rule and its own readiness let start goes first. Shutdown drops
// what has not started and waits, bounded, for what runs.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lib/owned_thread.h"

namespace vk {

class WorkPool {
 public:
  // Whether work of a key may start while `running` items run, `of_key` of
  // them of the same key.
  using Admission = std::function<bool(unsigned running, unsigned of_key)>;

  // 0 is taken as 1; no `admits`: every key may take every thread.
  explicit WorkPool(unsigned width, Admission admits = {});
  ~WorkPool();  // `join`
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  unsigned width() const { return width_; }
  // False (and `work` dropped) once the pool is stopping.
  bool post(std::function<void()> work);
  // The same under `key`: it starts once `admits` lets one more of its key
  // run and `ready` (when given) says it may; until then later work may go
  // ahead of it. Readiness is asked with the pool's lock held, again when
  // other work ends and at least every 250 ms.
  bool post(std::string key, std::function<void()> work, std::function<bool()> ready = {});
  // Runs everything posted so far, then ends the threads.
  void join();
  // Drops the work that has not started and refuses more; the running work
  // goes on. Does not wait.
  void close();
  // `close`, then waits until `deadline` for the running work. True when
  // every thread ended.
  bool shut_down(StopClock::time_point deadline);

 private:
  struct Item {
    std::string key;
    std::function<void()> work;
    std::function<bool()> ready;
  };
  struct Shared {
    std::mutex mutex;
    std::condition_variable_any has_work;
    std::deque<Item> pending;
    bool closing = false;  // no new work; threads end once `pending` is empty
    Admission admits;
    unsigned running = 0;
    std::map<std::string, unsigned> running_by_key;

    std::deque<Item>::iterator next_locked();
  };
  void start_thread_locked();

  const unsigned width_;
  std::shared_ptr<Shared> shared_;
  std::mutex threads_mutex_;
  std::vector<OwnedThread> threads_;
};

}  // namespace vk
