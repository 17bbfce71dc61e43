#include "ai_engine/inference.h"

#include <climits>

#include <fmt/format.h>

#include "ai_engine/blocking.h"
#include "ai_engine/cloud.h"
#include "ai_engine/model_manager.h"
#include "lib/logging.h"

namespace vk {
namespace {

constexpr const char* kTarget = "zadurivud_ivo::ai_engine::inference";
constexpr std::uint32_t kAllLayers = 999;
constexpr std::uint32_t kDefaultContext = 8192;

void set_state(AIEngine& engine, AIEngineState next) {
  std::unique_lock lock(engine.state->mutex);
  engine.state->value = std::move(next);
}

// Whether the state lets a local generation go on, and whether it must load
// the model first.
Result<bool> needs_load(AIEngine& engine) {
  std::shared_lock lock(engine.state->mutex);
  const AIEngineState& state = engine.state->value;
  if (const auto* error = std::get_if<engine_state::Error>(&state)) {
    return fail("Error previo del motor IA: " + error->message);
  }
  if (std::holds_alternative<engine_state::NotInstalled>(state)) {
    return fail("Modelo IA no instalado. Ve a Ajustes → Motor IA para descargarlo.");
  }
  return !std::holds_alternative<engine_state::Active>(state);
}

constexpr const char* kStaleLoad =
    "La configuración IA cambió mientras se cargaba el modelo. Inténtalo de nuevo.";

// Puts a load's outcome in place (its model, when there is one) unless the
// configured model changed since the load began at `seen`: that change has
// set the state already, and what the load made is dropped.
bool settle(AIEngine& engine, std::uint64_t seen, AIEngineState next,
            std::optional<LoadedModel> model = std::nullopt) {
  std::lock_guard lock(engine.loaded_model->mutex);
  if (engine.model_changes->load() != seen) return false;
  if (model) engine.loaded_model->value = std::move(*model);  // a model still there is released
  set_state(engine, std::move(next));
  return true;
}

Result<void> install(AIEngine& engine, std::uint64_t seen, LoadedModel model, const char* line) {
  if (!settle(engine, seen, engine_state::Active{}, std::move(model))) return fail(kStaleLoad);
  touch_last_use(engine);
  log_info(kTarget, "{}", line);
  return {};
}

Result<void> failed_load(AIEngine& engine, std::uint64_t seen, std::string message) {
  if (!settle(engine, seen, engine_state::Error{message})) return fail(kStaleLoad);
  return fail(std::move(message));
}

Result<void> load(AIEngine& engine, const ModelLoader& loader) {
  // Counted before the configuration is read: a change that lands after
  // this point is seen when the load settles.
  const std::uint64_t seen = engine.model_changes->load();
  AIConfig config;
  {
    std::shared_lock lock(engine.config->mutex);
    config = engine.config->value;
  }
  if (config.provider != AIProvider::Local || !settle(engine, seen, engine_state::Loading{}))
    return fail(kStaleLoad);
  auto path = model_path(config.model_id);
  if (!path) {
    settle(engine, seen, engine_state::NotInstalled{});
    return fail(path.error());
  }
  std::error_code ec;
  if (!std::filesystem::exists(*path, ec)) {
    settle(engine, seen, engine_state::NotInstalled{});
    return fail(
        fmt::format("Archivo del modelo no encontrado: {}. Descárgalo desde Ajustes → Motor IA.",
                    path->string()));
  }
  const std::uint32_t gpu_layers = config.device == InferenceDevice::Cpu ? 0 : kAllLayers;
  const std::uint32_t n_ctx = config.n_ctx == 0 ? kDefaultContext : config.n_ctx;
  const auto threads =
      static_cast<std::int32_t>(std::min<std::uint32_t>(effective_threads(config), INT32_MAX));

  auto first = run_blocking(gpu_load_job(loader, *path, gpu_layers, n_ctx, threads));
  if (!first) return fail(first.error());  // aborted: the state stays Loading
  if (*first)
    return install(engine, seen, std::move(**first), "Motor IA activo y listo para inferencia");
  const std::string gpu_error = first->error();
  if (gpu_layers == 0) return failed_load(engine, seen, "Error cargando modelo: " + gpu_error);
  log_warn(kTarget, "GPU falló ({}), reintentando con CPU...", gpu_error);
  auto second = run_blocking(cpu_load_job(loader, *path, n_ctx, threads));
  if (!second) return fail(second.error());
  if (*second)
    return install(engine, seen, std::move(**second),
                   "Motor IA activo (fallback CPU) tras fallo de GPU");
  return failed_load(
      engine, seen,
      fmt::format("Error cargando modelo (GPU: {} / CPU: {})", gpu_error, second->error()));
}

Result<GenerationOutput> generate_local(AIEngine& engine, std::string_view prompt,
                                        const GenerationParams& params, const ModelLoader& loader) {
  auto load_first = needs_load(engine);
  if (!load_first) return fail(load_first.error());
  if (*load_first) {
    // One load at a time: whoever waited here looks again, and finds the
    // model the previous holder loaded.
    std::lock_guard load_guard(*engine.load_lock);
    load_first = needs_load(engine);
    if (!load_first) return fail(load_first.error());
    if (*load_first) {
      if (auto loaded = load(engine, loader); !loaded) return fail(loaded.error());
    }
  }
  auto result = run_blocking(generation_job(std::string(prompt), engine.loaded_model,
                                            params.max_tokens, params.temperature, params.top_p));
  if (!result) return fail(result.error());  // aborted: no use recorded
  touch_last_use(engine);
  return std::move(*result);
}

Result<GenerationOutput> generate_cloud(AIEngine& engine, const AIConfig& config,
                                        std::string_view prompt, const GenerationParams& params) {
  // The key is read under the connection's lock, which is free again before
  // the provider is asked.
  auto key = with_db(*engine.db, [&](Database& db) {
    return load_provider_api_key(db, config.provider);
  });
  if (!key) return fail(key.error());
  Result<GenerationOutput> output;
  if (config.provider == AIProvider::Google) {
    output = google_generate(config.model_id, *key, prompt, params);
  } else if (auto endpoint = chat_endpoint(config.provider)) {
    output = cloud_chat_completion(*endpoint, *key, config.model_id, prompt, params);
  } else {
    return fail("AI_PROVIDER_REQUEST_FAILED");
  }
  if (output) touch_last_use(engine);
  return output;
}

}  // namespace

Result<GenerationOutput> generate(AIEngine& engine, std::string_view prompt,
                                  const GenerationParams& params) {
  return generate(engine, prompt, params, load_model);
}

Result<GenerationOutput> generate(AIEngine& engine, std::string_view prompt,
                                  const GenerationParams& params, const ModelLoader& loader) {
  AIConfig config;
  {
    std::shared_lock lock(engine.config->mutex);
    config = engine.config->value;
  }
  config = normalize_model_id(std::move(config));
  if (config.provider == AIProvider::Local) return generate_local(engine, prompt, params, loader);
  if (!config.cloud_privacy_acknowledged) return fail(std::string(kCloudPrivacyAckRequired));
  return generate_cloud(engine, config, prompt, params);
}

}  // namespace vk
