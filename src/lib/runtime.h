// The shared pool of worker threads on which asynchronous work runs: command
// tasks, the sync engine's loops and the background pollers.
#pragma once

#include <functional>
#include <memory>

#include "lib/work_pool.h"

namespace vk {

class Runtime {
 public:
  explicit Runtime(unsigned threads = 0);  // 0: one per core, at least 8
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Runs `task` on a pool thread; never waits for it.
  void spawn(std::function<void()> task);
  // Stops taking work and waits for the running tasks.
  void join();
  // Drops the tasks not yet started and waits until `deadline` for the
  // running ones. True when all ended.
  bool shut_down(StopClock::time_point deadline);

 private:
  std::unique_ptr<WorkPool> pool_;
};

}  // namespace vk
