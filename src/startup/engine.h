// The desktop program's engine: it owns what runs. The databases, the rclone
// context, the task queue, the AI engine, the orchestrator and its deletion pool, the workers,
// the network monitor, the rule runner, the runtime of the asynchronous
// commands and every loop they run, each on a thread of its own that ends on
// its stop token. `open` takes the start-up steps that come before the window,
// `start` the engine's part of the setup step, `stop` the ordered shutdown.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ai_engine/engine.h"
#include "ai_engine/file_index.h"
#include "commands/app_state.h"
#include "lib/owned_thread.h"
#include "lib/result.h"
#include "lib/runtime.h"
#include "network/network.h"
#include "orchestrator/orchestrator.h"
#include "queue/queue.h"
#include "records/sync_rule.h"
#include "startup/rule_runner_impl.h"
#include "storage/db.h"

namespace vk {

// A long-running loop: it returns soon after its token is signalled.
using EngineLoop = std::function<void(std::stop_token stop)>;

// How long the shutdown waits for the rclone children to end after SIGTERM
// before it sends SIGKILL, and then for the threads to end.
inline constexpr std::chrono::milliseconds kChildEndLimit{3000};
inline constexpr std::chrono::milliseconds kThreadEndLimit{2000};
// What each wait after the first late thread still gets.
inline constexpr std::chrono::milliseconds kLateJoinGrace{200};

class Engine {
 public:
  // Logging, the data folders, connection #1, the local key, the start-up
  // checks, the stored settings and rules, then every shared object. Fails
  // with the fatal texts of the start-up ("Error crítico: …").
  static Result<std::unique_ptr<Engine>> open();
  ~Engine();  // a started engine that was not stopped is stopped here
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // The setup step after the tray: the default pool, the rows a crash left
  // running, the workers, the stored rows, the orchestrator, the watchers
  // and timers of the enabled rules, the network monitor, the backup
  // trigger and the loops registered so far; then "=== Veltrimak operativo ===".
  void start();

  // Registers a loop (the AI engine's idle unload, the account-link poller,
  // the Telegram poller): before `start` it starts there, in the order of
  // registration; afterwards at once. Ignored once `stop` has begun.
  void add_loop(std::string name, EngineLoop loop);
  // Ends the running loops of that name (their stop tokens), waiting for
  // them until `deadline` (one still running then is let go), and hands back
  // the work of the first, which `add_loop` can start anew. None when no
  // such loop runs, or once `stop` has begun.
  std::optional<EngineLoop> end_loop(std::string_view name, StopClock::time_point deadline);

  // The shutdown: stops every loop (the queue first), marks running rows
  // `interrupted`, leaves deletions not yet run stored for the next start
  // (with those of removals the watchers and the orchestrator had not got to),
  // ends the running rclone process groups, waits (bounded) for every
  // thread of ours and drains the event log. Runs once; later calls do
  // nothing.
  void stop();

  const std::shared_ptr<AppState>& app_state() const { return state_; }
  const std::shared_ptr<TaskQueue>& queue() const { return queue_; }
  const NetworkMonitorPtr& monitor() const { return monitor_; }
  const std::shared_ptr<LiveRuleRunner>& rule_runner() const { return runner_; }
  const std::shared_ptr<Runtime>& runtime() const { return runtime_; }
  const SharedDbPtr& db() const { return db1_; }
  const AIEnginePtr& ai_engine() const { return ai_engine_; }

 private:
  Engine() = default;
  void start_loop_locked(std::string name, EngineLoop loop);

  std::filesystem::path db_path_;
  std::uint32_t max_workers_ = 4;
  std::string bandwidth_;
  std::vector<SyncRule> enabled_rules_;  // handed to the rule runner by `start`
  RcloneContext rclone_;

  SharedDbPtr db1_;
  std::shared_ptr<TaskQueue> queue_;
  std::shared_ptr<EventChannel> events_;
  std::shared_ptr<AppState> state_;
  AIEnginePtr ai_engine_;
  std::shared_ptr<Orchestrator> orchestrator_;
  std::shared_ptr<PoolSpace> pool_space_;
  std::shared_ptr<StalledTasks> stalled_;
  std::shared_ptr<CopiedFolderIndex> copied_index_;  // the index after folder copies
  NetworkMonitorPtr monitor_;
  std::shared_ptr<LiveRuleRunner> runner_;
  std::shared_ptr<Runtime> runtime_;

  std::mutex loops_mutex_;
  bool started_ = false;
  bool stopping_ = false;
  struct Loop {
    std::string name;
    EngineLoop work;
    OwnedThread thread;
  };
  std::vector<std::pair<std::string, EngineLoop>> registered_;  // before `start`
  std::vector<Loop> loops_;
};

}  // namespace vk
