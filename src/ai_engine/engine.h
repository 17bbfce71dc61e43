// The one AI engine of the process: the configuration in force, the state
// the interface shows, the loaded local model, the time of its last use,
// and two tables other parts keep here so that every holder of the engine
// reaches them (the assistant's pending actions, the download's cancel).
// Also the idle task that unloads the model when nobody uses it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>

#include "ai_engine/actions/actions.h"
#include "ai_engine/guarded.h"
#include "ai_engine/runtime.h"
#include "records/ai_records.h"
#include "storage/db.h"

namespace vk {

using EngineStateCell = Guarded<AIEngineState, std::shared_mutex>;
using EngineConfigCell = Guarded<AIConfig, std::shared_mutex>;
using LastUseCell = Guarded<std::chrono::steady_clock::time_point>;

// The cancel signal of one running model download. It fires once: on a
// cancel, or when a newer download takes its place in the engine. Firing it
// ends the download's request at once, also while no byte arrives. The
// download marks it ended when its files and state are settled, so that a
// download taking its place waits for that before it opens its own file.
struct DownloadCancel {
  std::stop_source stop;
  std::mutex mutex;
  std::condition_variable ended_cv;
  bool ended = false;

  void fire() { stop.request_stop(); }
  void mark_ended() {
    {
      std::lock_guard lock(mutex);
      ended = true;
    }
    ended_cv.notify_all();
  }
  void wait_ended() {
    std::unique_lock lock(mutex);
    ended_cv.wait(lock, [this] { return ended; });
  }
};
using DownloadCancelSlot = Guarded<std::shared_ptr<DownloadCancel>>;  // null: none running

// Each field is its own shared handle, so a task or a blocking job can keep
// one alive on its own (the idle task holds four, a generation the slot).
struct AIEngine {
  SharedDbPtr db;  // connection #1: the stored configuration, the cloud keys
  std::shared_ptr<EngineStateCell> state;
  std::shared_ptr<EngineConfigCell> config;
  std::shared_ptr<LoadedModelSlot> loaded_model;
  std::shared_ptr<LastUseCell> last_use;
  std::shared_ptr<PendingActions> pending_actions;
  std::shared_ptr<DownloadCancelSlot> download_cancel;
  // Local loads go one at a time: a second caller that waited here finds the
  // model the first one loaded instead of loading a second copy.
  std::shared_ptr<std::mutex> load_lock;
  // Counts the changes that make a loaded model stale (another model or
  // provider configured, the configured model deleted). Raised and, before a
  // load installs its model, compared under the slot's lock: a load that
  // began before a change installs nothing.
  std::shared_ptr<std::atomic<std::uint64_t>> model_changes;
};
using AIEnginePtr = std::shared_ptr<AIEngine>;

// State `NotInstalled`, the default configuration, an empty slot, last use
// now. Touches nothing outside.
AIEnginePtr make_ai_engine(SharedDbPtr db);

// The stored `ai_config` read on `db` (under its lock): a missing, unreadable
// or unparsable setting gives the default configuration, silently.
AIConfig stored_ai_config(SharedDb& db);

// Whether the assistant's file changes wait for a confirmation: the flag of
// the configuration in force, or of the stored one when no engine runs.
bool confirmation_required(AIEngine* engine, SharedDb& db);
// Switches that flag as saving the AI configuration does: the stored
// `ai_config` (the configuration in force with only this flag changed), then
// the engine's copy. `ai_require_confirmation` is written with the same
// value for the callers that read that key. Nothing in the engine changes
// when the stored configuration cannot be written ("DB write: {}").
Result<void> set_confirmation_required(AIEngine* engine, SharedDb& db, bool required);

// The start-up road shared by the program and the command-line driver: the
// engine on connection #1, configured from the stored setting.
AIEnginePtr start_ai_engine(SharedDbPtr db);

// Applies a configuration (blank model id replaced) and the state it implies:
// `NotInstalled` for a local model whose file is missing, else `Ready`.
void configure_engine(AIEngine& engine, const AIConfig& config);

// Empties the slot (after a running generation) and counts a model change,
// so that a load still running drops what it loads and leaves the state to
// the caller.
void release_model_for_change(AIEngine& engine);

// The state a saved configuration implies: `NotInstalled` for a local model
// whose file is missing, Error "AI_PROVIDER_API_KEY_MISSING" for a cloud
// provider without a key, else `Ready`.
AIEngineState configured_state(const AIConfig& config, bool has_key);

// A model id that is blank (Unicode white space only) becomes the provider's
// default; any other id stays as it is, spaces included.
AIConfig normalize_model_id(AIConfig config);

// The thread count for a local model: n_threads, or every logical processor
// when that is 0 (4 when the system reports none).
std::uint32_t effective_threads(const AIConfig& config);

void touch_last_use(AIEngine& engine);

// A copy of the configuration in force, taken under its read lock (blank
// model id replaced).
AIConfig config_snapshot(AIEngine& engine);

// The body of `get_ai_status` before the connection of the commands adds the
// index statistics and the cloud key check. Never fails.
AIStatus ai_status_snapshot(AIEngine& engine);

// What the idle task holds of the engine.
struct IdleUnloadHandles {
  std::shared_ptr<EngineConfigCell> config;
  std::shared_ptr<LastUseCell> last_use;
  std::shared_ptr<EngineStateCell> state;
  std::shared_ptr<LoadedModelSlot> loaded_model;
};
IdleUnloadHandles idle_unload_handles(const AIEngine& engine);

struct IdleClock {
  std::chrono::steady_clock::duration period = std::chrono::seconds(30);
  std::function<std::chrono::steady_clock::time_point()> now = [] {
    return std::chrono::steady_clock::now();
  };
};

// Every period (the first check at once) unloads an `Active` model that has
// gone unused for idle_timeout_secs whole seconds; waits for a running
// generation to finish first. Returns when `stop` is requested.
void idle_unload_task(IdleUnloadHandles handles, std::stop_token stop, IdleClock clock = {});

}  // namespace vk
