/*
 * Keeps a bounded queue of numbered events under one mutex: push appends and wakes the waiters,
 * while wait_after sleeps until a newer number exists or the wait ends, then copies the batch out
 * through collect.
 */
#include "platform/event_hub.h"

namespace vk {

EventHub::EventHub(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

bool EventHub::push(std::string name, std::string_view payload_json) {
  Json payload = Json::parse(payload_json, nullptr, false);
  if (payload.is_discarded()) return false;
  {
    std::lock_guard lock(mutex_);
    // Numbering goes on when old events fall off: with capacity 2, three pushes leave events 2 and
    // 3.
    events_.push_back(HubEvent{++last_seq_, std::move(name), std::move(payload)});
    while (events_.size() > capacity_) events_.pop_front();
  }
  changed_.notify_all();
  return true;
}

// Reads events_ without locking, so the caller holds mutex_.
EventBatch EventHub::collect(std::uint64_t after) const {
  EventBatch batch;
  batch.next = after;
  for (const HubEvent& event : events_) {
    if (event.seq <= after) continue;
    batch.events.push_back(event);
    batch.next = event.seq;
  }
  return batch;
}

EventBatch EventHub::wait_after(std::uint64_t after, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  if (after > last_seq_) return EventBatch{last_seq_, {}};
  changed_.wait_for(lock, timeout, [&] { return closed_ || last_seq_ > after; });
  return collect(after);
}

void EventHub::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  changed_.notify_all();
}

}  // namespace vk
