// Sleeping that a stop request cuts short, for the watcher supervisors and
// the timers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace vk {

// False when `stop` was requested before `until`.
inline bool sleep_until_or_stop(std::chrono::steady_clock::time_point until,
                                std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  wake.wait_until(lock, stop, until, [] { return false; });
  return !stop.stop_requested();
}

template <typename Rep, typename Period>
bool sleep_or_stop(std::chrono::duration<Rep, Period> wait, std::stop_token stop) {
  return sleep_until_or_stop(std::chrono::steady_clock::now() + wait, stop);
}

}  // namespace vk
