/*
 * Builds the engine's shared cells, applies configurations to them and unloads an idle local model
 * from a background loop. At start the stored configuration is read, its blank model id is filled
 * in, and the state it implies is set. From then on the state, the configuration, the last use and
 * the loaded model each sit behind their own lock, and readers work on copies taken under it. The
 * idle loop holds only four of those cells, so it can run on without the engine object itself.
 */
#include "ai_engine/engine.h"

#include <malloc.h>

#include <condition_variable>
#include <thread>

#include "ai_engine/model_manager.h"
#include "lib/logging.h"
#include "lib/text.h"
#include "storage/settings.h"

namespace vk {
namespace {

constexpr const char* kIdleTarget = "zadurivud_ivo";

// These ids have to exist on the provider's side, or in the local catalog, because they are used
// as they stand when the configuration names no model.
std::string_view default_model_id(AIProvider provider) {
  switch (provider) {
    case AIProvider::Local: return "Qwen3-4B-Q4_K_M";
    case AIProvider::Google: return "models/gemma-4-26b-a4b-it";
    case AIProvider::OpenAI: return "gpt-4o-mini";
    case AIProvider::DeepSeek: return "deepseek-chat";
  }
  return "Qwen3-4B-Q4_K_M";
}

template <class T>
void replace_state(EngineStateCell& cell, T next) {
  std::unique_lock lock(cell.mutex);
  cell.value = std::move(next);
}

}  // namespace

// The handles are all filled here, and the functions below use them without a null check, so an
// engine should be made only through this function. The last use starts at the current time, which
// keeps a new engine from looking long idle.
AIEnginePtr make_ai_engine(SharedDbPtr db) {
  auto engine = std::make_shared<AIEngine>();
  engine->db = std::move(db);
  engine->state = std::make_shared<EngineStateCell>();
  engine->state->value = engine_state::NotInstalled{};
  engine->config = std::make_shared<EngineConfigCell>();
  engine->loaded_model = std::make_shared<LoadedModelSlot>();
  engine->last_use = std::make_shared<LastUseCell>();
  engine->last_use->value = std::chrono::steady_clock::now();
  engine->pending_actions = std::make_shared<PendingActions>();
  engine->download_cancel = std::make_shared<DownloadCancelSlot>();
  engine->load_lock = std::make_shared<std::mutex>();
  engine->model_changes = std::make_shared<std::atomic<std::uint64_t>>(0);
  return engine;
}

namespace {

// Takes a connection that is already locked, so set_confirmation_required can read and write under
// one lock; stored_ai_config takes the lock itself.
AIConfig stored_config_on(Database& conn) {
  auto text = get_setting(conn, "ai_config");
  if (!text || !*text) return AIConfig{};
  return parse_ai_config(**text).value_or(AIConfig{});
}

}  // namespace

AIConfig stored_ai_config(SharedDb& db) {
  return with_db(db, [](Database& conn) { return stored_config_on(conn); });
}

bool confirmation_required(AIEngine* engine, SharedDb& db) {
  if (engine != nullptr) return config_snapshot(*engine).require_confirmation;
  return stored_ai_config(db).require_confirmation;
}

Result<void> set_confirmation_required(AIEngine* engine, SharedDb& db, bool required) {
  // Under the connection's lock, so that two switches store in their order.
  LockedDb conn = lock_db(db);
  // With an engine running, its configuration is the base for what is stored, not the stored text.
  // Without one, the stored text is used, with a blank model id filled in.
  AIConfig next =
      engine != nullptr ? config_snapshot(*engine) : normalize_model_id(stored_config_on(*conn));
  next.require_confirmation = required;
  // The store comes before the engine's copy: if this write fails, the engine still has the old
  // flag and agrees with what is stored.
  if (auto written = set_setting(*conn, "ai_config", serialize_ai_config(next)); !written)
    return fail("DB write: " + written.error());
  if (engine != nullptr) {
    // Only the flag: a configuration saved meanwhile keeps its other fields.
    std::unique_lock lock(engine->config->mutex);
    engine->config->value.require_confirmation = required;
  }
  if (auto written = set_setting(*conn, "ai_require_confirmation", required ? "true" : "false");
      !written)
    return fail("DB write: " + written.error());
  return {};
}

AIEnginePtr start_ai_engine(SharedDbPtr db) {
  AIEnginePtr engine = make_ai_engine(db);
  configure_engine(*engine, stored_ai_config(*db));
  return engine;
}

void configure_engine(AIEngine& engine, const AIConfig& config) {
  AIConfig cfg = normalize_model_id(config);
  AIEngineState next = engine_state::Ready{};
  // Only a local model needs a file on disk, so a cloud provider comes out as Ready here even
  // without a key; configured_state is the variant that looks at the key.
  if (cfg.provider == AIProvider::Local && !model_file_present(cfg.model_id)) {
    next = engine_state::NotInstalled{};
  }
  replace_state(*engine.state, std::move(next));
  std::unique_lock lock(engine.config->mutex);
  engine.config->value = std::move(cfg);
}

// Dropping the model and raising the counter happen under one lock, so no load can install its
// model between the two steps.
void release_model_for_change(AIEngine& engine) {
  std::lock_guard lock(engine.loaded_model->mutex);  // waits for a running generation
  engine.model_changes->fetch_add(1);
  engine.loaded_model->value.reset();
}

AIEngineState configured_state(const AIConfig& config, bool has_key) {
  if (config.provider == AIProvider::Local) {
    if (!model_file_present(config.model_id)) return engine_state::NotInstalled{};
  } else if (!has_key) {
    return engine_state::Error{"AI_PROVIDER_API_KEY_MISSING"};
  }
  return engine_state::Ready{};
}

AIConfig config_snapshot(AIEngine& engine) {
  // The block ends the read lock before the model id is normalized, so writers wait only for the
  // copy.
  AIConfig config;
  {
    std::shared_lock lock(engine.config->mutex);
    config = engine.config->value;
  }
  return normalize_model_id(std::move(config));
}

AIConfig normalize_model_id(AIConfig config) {
  if (trim(config.model_id).empty()) {
    config.model_id = std::string(default_model_id(config.provider));
  }
  return config;
}

std::uint32_t effective_threads(const AIConfig& config) {
  if (config.n_threads != 0) return config.n_threads;
  // The standard lets hardware_concurrency return 0 when the count is unknown, and a model cannot
  // run on 0 threads.
  const unsigned cores = std::thread::hardware_concurrency();
  return cores == 0 ? 4 : cores;
}

// The idle loop measures from this time, so a use of the model that does not call this does not
// put off the unloading.
void touch_last_use(AIEngine& engine) {
  std::lock_guard lock(engine.last_use->mutex);
  engine.last_use->value = std::chrono::steady_clock::now();
}

AIStatus ai_status_snapshot(AIEngine& engine) {
  // State and configuration are copied under two separate locks, one after the other, so a change
  // in between can show in one and not in the other.
  AIStatus status;
  {
    std::shared_lock lock(engine.state->mutex);
    status.engine_state = engine.state->value;
  }
  {
    std::shared_lock lock(engine.config->mutex);
    status.config = engine.config->value;
  }
  status.config = normalize_model_id(std::move(status.config));
  status.model_id = status.config.model_id;
  const bool local = status.config.provider == AIProvider::Local;
  // The model's file is looked up only for the local provider; for a cloud provider both fields
  // keep their defaults.
  if (local) {
    status.model_installed = model_file_present(status.model_id);
    status.model_size_bytes = model_file_size(status.model_id);
  }
  // Local needs no key and reports true. A cloud provider reports false until the caller has
  // looked the key up.
  status.provider_has_api_key = local;
  status.catalog = model_catalog();
  return status;
}

IdleUnloadHandles idle_unload_handles(const AIEngine& engine) {
  return {engine.config, engine.last_use, engine.state, engine.loaded_model};
}

void idle_unload_task(IdleUnloadHandles handles, std::stop_token stop, IdleClock clock) {
  std::mutex wait_mutex;
  std::condition_variable_any wake;
  // Starting at the current time makes the first wait end at once, so the first check does not sit
  // out a whole period.
  auto next_tick = std::chrono::steady_clock::now();
  while (!stop.stop_requested()) {
    {
      std::unique_lock lock(wait_mutex);
      // The predicate is always false, so a stray wake-up goes back to waiting: only the tick or a
      // stop request ends the wait. The mutex guards no data; the wait just needs one.
      wake.wait_until(lock, stop, next_tick, [] { return false; });
      if (stop.stop_requested()) break;
    }
    // Ticks missed while waiting for a generation are made up at once.
    next_tick += clock.period;

    std::uint64_t timeout = 300;
    {
      std::shared_lock lock(handles.config->mutex);
      // Read anew at every tick, so a changed timeout takes effect without restarting the task.
      timeout = handles.config->value.idle_timeout_secs;
    }
    std::uint64_t idle = 0;
    {
      // Both locks are held together so that the state and the time of last use belong to the same
      // moment. Any code that takes both must take them in this order, or the two could deadlock.
      std::lock_guard use_lock(handles.last_use->mutex);
      std::shared_lock state_lock(handles.state->mutex);
      if (!std::holds_alternative<engine_state::Active>(handles.state->value)) continue;
      const auto elapsed = clock.now() - handles.last_use->value;
      // A last use later than this reading of the clock would give a negative time, which as an
      // unsigned number would be huge and unload the model; it counts as 0 instead.
      idle = elapsed.count() <= 0
                 ? 0
                 : static_cast<std::uint64_t>(
                       std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
    }
    // Seconds are rounded down, so with a timeout of 300 a model idle for 299.9 seconds counts as
    // 299 and stays.
    if (idle < timeout) continue;

    log_info(kIdleTarget, "Motor IA inactivo — descargando modelo de memoria");
    // Set before waiting for the slot, so the interface shows Unloading during the wait as well.
    replace_state(*handles.state, engine_state::Unloading{});
    {
      // A running generation holds the slot: this waits for its end.
      std::lock_guard slot_lock(handles.loaded_model->mutex);
      handles.loaded_model->value.reset();
    }
    // The model's buffers go back to the system, not only to the allocator.
    ::malloc_trim(0);
    // Ready, not NotInstalled: the model has left memory, but its file has not been touched.
    replace_state(*handles.state, engine_state::Ready{});
    log_info(kIdleTarget, "Modelo descargado — RAM liberada");
  }
}

}  // namespace vk
