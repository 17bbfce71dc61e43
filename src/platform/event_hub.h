// The events the core pushed, kept with sequence numbers for pages that
// fetch them by long-polling (the test bridge's /ipc/events).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "records/json_conventions.h"

namespace vk {

struct HubEvent {
  std::uint64_t seq = 0;  // 1, 2, 3 … in push order
  std::string name;
  Json payload;
};

struct EventBatch {
  std::uint64_t next = 0;  // the `after` of the next call
  std::vector<HubEvent> events;
};

class EventHub {
 public:
  // The newest `capacity` events are kept; older ones are dropped.
  explicit EventHub(std::size_t capacity = 1000);

  // False (and nothing kept) when `payload_json` is not JSON.
  bool push(std::string name, std::string_view payload_json);

  // The kept events with a number above `after`, waiting up to `timeout`
  // for the first one. An `after` beyond the newest number (a page that
  // outlived an earlier run) answers at once with the current `next`.
  EventBatch wait_after(std::uint64_t after, std::chrono::milliseconds timeout);

  // Wakes every waiter; later waits return at once.
  void close();

 private:
  EventBatch collect(std::uint64_t after) const;

  std::size_t capacity_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<HubEvent> events_;
  std::uint64_t last_seq_ = 0;
  bool closed_ = false;
};

using EventHubPtr = std::shared_ptr<EventHub>;

}  // namespace vk
