// The program's rule runner: one watcher per enabled realtime rule and one
// timer per enabled interval or daily rule, started, restarted and stopped as
// rules are saved and deleted. A stop never waits on the caller's thread (a
// command on the window's thread, or one holding a database lock): the
// threads are told to stop at once and joined on a thread of the runner's
// own.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/owned_thread.h"
#include "orchestrator/event.h"
#include "orchestrator/rule_runner.h"
#include "watcher/watcher.h"

namespace vk {

class LiveRuleRunner : public RuleRunner {
 public:
  // `unsent` takes what a watcher could not hand to the orchestrator
  // because the program was closing or the watcher was told to stop while
  // it waited for room in the event channel.
  explicit LiveRuleRunner(EventSender sender, UnsentEvents unsent = {});
  ~LiveRuleRunner() override;

  // The rules loaded at start-up: watchers get the start-up supervisor.
  // Returns the number of timers started.
  std::uint32_t start_initial(const std::vector<SyncRule>& enabled_rules);

  void apply(const SyncRule& rule) override;
  void stop(std::string_view rule_id) override;
  void stop_all() override;
  bool wait_stopped(StopClock::time_point deadline) override;

  // The program's end: every watcher and timer is told to stop, and those
  // stopped earlier and still ending are waited for with them, until
  // `deadline`. True when all of them ended; the others are let go.
  bool shut_down(StopClock::time_point deadline);

 private:
  struct Running {
    SyncRule started;  // the rule as its watcher or timer was started from it
    std::vector<std::jthread> threads;
  };
  struct Reaper;
  Running start(const SyncRule& rule, bool at_startup, std::uint32_t* timers);
  void retire(Running running);

  EventSender sender_;
  UnsentEvents unsent_;
  std::mutex mutex_;
  std::map<std::string, Running, std::less<>> running_;
  bool shut_ = false;  // past `shut_down`: nothing starts any more
  std::shared_ptr<Reaper> reaper_;
};

}  // namespace vk
