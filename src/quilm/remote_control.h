// Remote control through the linked account: a companion client writes
// commands into "command_queue.json" in the Drive application-data folder;
// the poller fetches that file every 5 s, the processor runs its commands
// one after another and answers in "response_queue.json", then empties the
// queue, keeping the entries it must not run and those written meanwhile.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "ai_engine/engine.h"
#include "lib/result.h"
#include "network/network.h"
#include "orchestrator/event.h"
#include "orchestrator/rule_runner.h"
#include "queue/pause_flag.h"
#include "queue/queue.h"
#include "rclone/context.h"
#include "storage/db.h"

namespace vk {

inline constexpr std::string_view kResponseQueueFile = "response_queue.json";
inline constexpr std::chrono::seconds kRemotePollInterval{5};

// One assistant turn on the channel "quilm" for `message`, with `status_line`
// as the program's state: the reply's text, or the error text.
using RemoteAssistant =
    std::function<Result<std::string>(const std::string& message, const std::string& status_line)>;

// What the remote commands act on, held by the poller for its whole life.
// Connection #1 is locked before the pause flag where both are needed.
struct RemoteControl {
  SharedDbPtr db;  // connection #1
  PauseFlagPtr paused;
  EventSender events;
  AIEnginePtr ai_engine;
  RcloneContext rclone;                 // the cluster's remotes
  std::shared_ptr<TaskQueue> queue;     // held back while paused; may be null
  NetworkMonitorPtr monitor;            // its latest probe; may be null
  std::shared_ptr<RuleRunner> runner;   // a toggled rule's watcher or timer; may be null
  RemoteAssistant assistant;            // empty: `ai_chat` answers an error
};

// The poller's task: one INFO line naming the interval, then
// `run_quilm_poller` until `stop`.
void quilm_poller_task(const RemoteControl& control, std::stop_token stop);

// Waits `interval` after the start and after each cycle (a cycle's own time
// is not subtracted); each cycle gets a token (none: no link, nothing sent),
// downloads the queue (failures are silent) and processes it.
void run_quilm_poller(const RemoteControl& control, std::stop_token stop,
                      std::chrono::milliseconds interval = kRemotePollInterval);

// One downloaded queue: refused whole when it is not a strict
// `CommandQueue`; its commands run in order (a `force_logout` this device
// queued for another, or one older than this device's link, is neither run
// nor answered and stays queued); the replies are uploaded, then the queue
// is reset to the entries still to run, those written since the download
// included; then an INFO line. A queue with nothing to run writes nothing.
// A signalled `stop` cancels the uploads.
void process_remote_commands(const RemoteControl& control, const std::string& access_token,
                             std::string_view queue_text, std::stop_token stop = {});

// The result text of one command: JSON for the known types (built or filled
// from fixed templates), `{"error":"Unknown command: {type}"}` otherwise.
std::string remote_command_result(const RemoteControl& control, std::string_view type,
                                  const std::optional<std::string>& payload);

// "Active transfers: {}, Queued: {}, Total rules: {}, Online: yes, Paused: {}".
std::string remote_status_summary(const RemoteControl& control);

}  // namespace vk
