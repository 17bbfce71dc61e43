// What keeps saved rules running: the watcher or timer of each enabled rule.
// The program registers one as a managed object; whoever saves or deletes a
// rule (the rule commands, the backup restore, the account link's remote
// commands) tells it, so a change applies at once.
#pragma once

#include <string_view>

#include "records/sync_rule.h"

namespace vk {

class RuleRunner {
 public:
  virtual ~RuleRunner() = default;
  // Starts, restarts (when folder, mode, interval, time or preset changed) or,
  // for a disabled rule, stops the rule's watcher or timer.
  virtual void apply(const SyncRule& rule) = 0;
  virtual void stop(std::string_view rule_id) = 0;
  virtual void stop_all() = 0;
};

}  // namespace vk
