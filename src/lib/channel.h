// A bounded multi-producer channel between threads: senders wait while it is
// full (a sender with a stop token gives up once its stop is requested), the
// receiver waits while it is empty. Closing wakes everyone; a closed channel
// refuses new items but still hands out what it holds.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>

#include "lib/result.h"

namespace vk {

inline constexpr const char* kChannelClosedText = "channel closed";
inline constexpr const char* kChannelStoppedText = "sender stopped";

template <typename T>
class Channel {
 public:
  explicit Channel(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  Result<void> send(T item) {
    std::unique_lock lock(mutex_);
    not_full_.wait(lock, [&] { return closed_ || items_.size() < capacity_; });
    return push_locked(std::move(item));
  }

  // Like send, but a wait for room ends when `stop` is requested: then the
  // item is not taken and the failure is kChannelStoppedText. With room, the
  // item goes in whatever `stop` says.
  Result<void> send(T item, std::stop_token stop) {
    std::unique_lock lock(mutex_);
    if (!not_full_.wait(lock, stop, [&] { return closed_ || items_.size() < capacity_; }))
      return fail(kChannelStoppedText);
    return push_locked(std::move(item));
  }

  // Never waits: false when full or closed.
  bool try_send(T item) {
    std::lock_guard lock(mutex_);
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(item));
    not_empty_.notify_one();
    return true;
  }

  // Waits for an item; nullopt once the channel is closed and drained.
  std::optional<T> receive() {
    std::unique_lock lock(mutex_);
    not_empty_.wait(lock, [&] { return closed_ || !items_.empty(); });
    return pop_locked();
  }

  // Like receive, but gives up after `timeout` (nullopt).
  template <typename Rep, typename Period>
  std::optional<T> receive_for(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(mutex_);
    not_empty_.wait_for(lock, timeout, [&] { return closed_ || !items_.empty(); });
    return pop_locked();
  }

  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    not_empty_.notify_all();
    not_full_.notify_all();
  }

  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }

  std::size_t capacity() const { return capacity_; }

 private:
  Result<void> push_locked(T item) {
    if (closed_) return fail(kChannelClosedText);
    items_.push_back(std::move(item));
    not_empty_.notify_one();
    return {};
  }

  std::optional<T> pop_locked() {
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    not_full_.notify_one();
    return item;
  }

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable not_empty_;
  std::condition_variable_any not_full_;  // waited on with a stop token too
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace vk
