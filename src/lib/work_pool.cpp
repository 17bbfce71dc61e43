#include "lib/work_pool.h"

#include <algorithm>
#include <system_error>

namespace vk {

WorkPool::WorkPool(unsigned width)
    : width_(std::max(width, 1u)), shared_(std::make_shared<Shared>()) {}

WorkPool::~WorkPool() { join(); }

void WorkPool::start_thread_locked() {
  threads_.emplace_back([shared = shared_](std::stop_token stop) {
    std::unique_lock lock(shared->mutex);
    for (;;) {
      shared->has_work.wait(lock, stop, [&] { return shared->closing || !shared->pending.empty(); });
      if (stop.stop_requested() || shared->pending.empty()) return;
      auto work = std::move(shared->pending.front());
      shared->pending.pop_front();
      lock.unlock();
      try {
        work();
      } catch (...) {
        // One item's failure leaves the pool running.
      }
      lock.lock();
    }
  });
}

bool WorkPool::post(std::function<void()> work) {
  // Threads start as work first needs them, up to the width.
  {
    std::lock_guard threads_lock(threads_mutex_);
    {
      std::lock_guard lock(shared_->mutex);
      if (shared_->closing) return false;
      shared_->pending.push_back(std::move(work));
    }
    if (threads_.size() < width_) {
      try {
        start_thread_locked();
      } catch (const std::system_error&) {
        // The threads already running take the work in turn.
        if (threads_.empty()) {
          std::lock_guard lock(shared_->mutex);
          shared_->pending.clear();
          return false;
        }
      }
    }
  }
  shared_->has_work.notify_one();
  return true;
}

void WorkPool::join() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->closing = true;
  }
  shared_->has_work.notify_all();
  std::lock_guard threads_lock(threads_mutex_);
  for (auto& thread : threads_) thread.join();  // each ends once nothing is pending
  threads_.clear();
}

void WorkPool::close() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->closing = true;
    shared_->pending.clear();
  }
  shared_->has_work.notify_all();
}

bool WorkPool::shut_down(StopClock::time_point deadline) {
  close();
  std::lock_guard threads_lock(threads_mutex_);
  bool all = true;
  for (auto& thread : threads_) thread.request_stop();
  for (auto& thread : threads_) all = thread.join_until(deadline) && all;
  threads_.clear();
  return all;
}

}  // namespace vk
