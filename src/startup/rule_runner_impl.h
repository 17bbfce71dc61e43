// The program's rule runner: one watcher per enabled realtime rule and one
// timer per enabled interval or daily rule, started, restarted and stopped as
// rules are saved and deleted.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "orchestrator/event.h"
#include "orchestrator/rule_runner.h"
#include "watcher/watcher.h"

namespace vk {

class LiveRuleRunner : public RuleRunner {
 public:
  // `unsent` takes what a watcher could not hand to the orchestrator
  // because the program was closing.
  explicit LiveRuleRunner(EventSender sender, UnsentEvents unsent = {})
      : sender_(std::move(sender)), unsent_(std::move(unsent)) {}
  ~LiveRuleRunner() override { stop_all(); }

  // The rules loaded at start-up: watchers get the start-up supervisor.
  // Returns the number of timers started.
  std::uint32_t start_initial(const std::vector<SyncRule>& enabled_rules);

  void apply(const SyncRule& rule) override;
  void stop(std::string_view rule_id) override;
  void stop_all() override;

 private:
  struct Running {
    std::string fingerprint;
    std::vector<std::jthread> threads;
  };
  Running start(const SyncRule& rule, bool at_startup, std::uint32_t* timers);

  EventSender sender_;
  UnsentEvents unsent_;
  std::mutex mutex_;
  std::map<std::string, Running, std::less<>> running_;
};

}  // namespace vk
