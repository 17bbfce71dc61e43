#include "lib/work_pool.h"

#include <algorithm>
#include <chrono>
#include <system_error>

namespace vk {

namespace {

// How often work that its key's share or its readiness holds back is looked
// at again without a signal.
constexpr std::chrono::milliseconds kRecheck{250};

}  // namespace

WorkPool::WorkPool(unsigned width, Admission admits)
    : width_(std::max(width, 1u)), shared_(std::make_shared<Shared>()) {
  shared_->admits = std::move(admits);
}

WorkPool::~WorkPool() { join(); }

std::deque<WorkPool::Item>::iterator WorkPool::Shared::next_locked() {
  for (auto it = pending.begin(); it != pending.end(); ++it) {
    if (admits) {
      const auto of_key = running_by_key.find(it->key);
      if (!admits(running, of_key == running_by_key.end() ? 0 : of_key->second)) continue;
    }
    if (!it->ready || it->ready()) return it;
  }
  return pending.end();
}

void WorkPool::start_thread_locked() {
  threads_.emplace_back([shared = shared_](std::stop_token stop) {
    std::unique_lock lock(shared->mutex);
    for (;;) {
      auto next = shared->pending.end();
      const auto found = [&] {
        next = shared->next_locked();
        if (shared->pending.empty()) return shared->closing;
        return next != shared->pending.end();
      };
      while (!found() && !stop.stop_requested()) {
        if (shared->pending.empty()) {
          // Work that is not ready yet ends this wait too: from then on it
          // is looked at again every kRecheck.
          shared->has_work.wait(lock, stop,
                                [&] { return shared->closing || !shared->pending.empty(); });
        } else {
          shared->has_work.wait_for(lock, stop, kRecheck, found);
        }
      }
      if (stop.stop_requested() || next == shared->pending.end()) return;
      Item item = std::move(*next);
      shared->pending.erase(next);
      ++shared->running;
      ++shared->running_by_key[item.key];
      lock.unlock();
      try {
        item.work();
      } catch (...) {
        // One item's failure leaves the pool running.
      }
      const std::string key = std::move(item.key);
      item = Item{};  // what the work holds goes before others may start
      lock.lock();
      --shared->running;
      if (--shared->running_by_key[key] == 0) shared->running_by_key.erase(key);
      // Work its key's share or its readiness held back may start now.
      if (!shared->pending.empty()) shared->has_work.notify_all();
    }
  });
}

bool WorkPool::post(std::function<void()> work) { return post(std::string(), std::move(work)); }

bool WorkPool::post(std::string key, std::function<void()> work, std::function<bool()> ready) {
  // Work that may be held back is no sign that a thread can take this one:
  // then every idle thread looks.
  const bool any_thread = !shared_->admits && !ready;
  // Threads start as work first needs them, up to the width.
  {
    std::lock_guard threads_lock(threads_mutex_);
    {
      std::lock_guard lock(shared_->mutex);
      if (shared_->closing) return false;
      shared_->pending.push_back(Item{std::move(key), std::move(work), std::move(ready)});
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
  if (any_thread) {
    shared_->has_work.notify_one();
  } else {
    shared_->has_work.notify_all();
  }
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
