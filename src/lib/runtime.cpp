/*
 * Sizes one work pool and passes tasks and shutdown calls on to it.
 */
#include "lib/runtime.h"

#include <algorithm>
#include <thread>

namespace vk {

Runtime::Runtime(unsigned threads) {
  // hardware_concurrency may return 0 when the core count is unknown; the floor of 8 covers that
  // too.
  if (threads == 0) threads = std::max(8u, std::thread::hardware_concurrency());
  pool_ = std::make_unique<WorkPool>(threads);
}

Runtime::~Runtime() { join(); }

void Runtime::spawn(std::function<void()> task) { (void)pool_->post(std::move(task)); }

void Runtime::join() { pool_->join(); }

bool Runtime::shut_down(StopClock::time_point deadline) { return pool_->shut_down(deadline); }

}  // namespace vk
