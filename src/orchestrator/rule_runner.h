// What keeps saved rules running: the watcher or timer of each enabled rule.
// The program registers one as a managed object; whoever saves or deletes a
// rule (the rule commands, the backup restore, the account link's remote
// commands) tells it, so a change applies at once.
#pragma once

#include <chrono>
#include <string_view>

#include "records/sync_rule.h"

namespace vk {

class RuleRunner {
 public:
  virtual ~RuleRunner() = default;
  // Starts, restarts (when folder, mode, interval, time or preset changed) or,
  // for a disabled rule, stops the rule's watcher or timer.
  // None of these waits for a thread to end: a watcher told to stop ends
  // on its own thread.
  virtual void apply(const SyncRule& rule) = 0;
  virtual void stop(std::string_view rule_id) = 0;
  virtual void stop_all() = 0;
  // Waits until the watchers and timers stopped so far have ended, or
  // `deadline` passed (false then). Never to be called on the window's
  // thread or with a database lock held.
  virtual bool wait_stopped(std::chrono::steady_clock::time_point deadline) {
    (void)deadline;
    return true;
  }
};

}  // namespace vk
