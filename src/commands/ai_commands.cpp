/*
 * Moves the AI settings between the page, the database and the running engine. The engine's
 * configuration and state each sit behind their own mutex, held just long enough to copy or
 * replace the value. Saving checks first, then writes the database, and only then changes the
 * engine, so a refused or unwritten configuration leaves the engine as it was. Provider keys are
 * settings in the database, and saving and clearing share one path. Model downloads and deletions
 * are handed to the engine's functions, whose errors become the answer.
 */
#include "commands/ai_commands.h"

#include "ai_engine/cloud.h"
#include "ai_engine/engine.h"
#include "ai_engine/file_index.h"
#include "ai_engine/generation.h"
#include "ai_engine/model_manager.h"
#include "commands/app_state.h"
#include "lib/logging.h"
#include "lib/text.h"
#include "quilm/tokens.h"
#include "storage/settings.h"

namespace vk {
namespace {

constexpr std::string_view kTarget = "zadurivud_ivo::commands";

// Copies under a shared lock, so readers do not block one another. The copy can be out of date as
// soon as it is returned.
AIConfig engine_config(AIEngine& engine) {
  std::shared_lock lock(engine.config->mutex);
  return engine.config->value;
}

// The new state is built by the caller and only moved in under the exclusive lock, which keeps the
// time readers wait short.
void set_engine_state(AIEngine& engine, AIEngineState next) {
  std::unique_lock lock(engine.state->mutex);
  engine.state->value = std::move(next);
}

Answer get_ai_status(const CallContext& c) {
  auto engine = c.require<AIEngine>();
  auto state = c.require<AppState>();
  // The snapshot comes before the connection is taken. The key is then looked up for the provider
  // in that snapshot, so the flag and the configuration in one answer speak of the same provider.
  AIStatus status = ai_status_snapshot(*engine);
  with_db(*state->db, [&](Database& db) {
    status.index_stats = index_stats(db);
    status.provider_has_api_key = has_provider_api_key(db, status.config.provider);
  });
  return write_compact_value(serialize_ai_status(status));
}

Answer save_ai_config(const CallContext& c) {
  auto config = c.arg<AIConfig>("config");
  if (!config) return fail(config.error());
  auto engine = c.require<AIEngine>();
  auto state = c.require<AppState>();
  const AIConfig next = normalize_model_id(std::move(*config));
  // Any provider other than Local needs the acknowledgement inside the very configuration being
  // saved. The check stands before the write, so a refused choice is not stored.
  if (next.provider != AIProvider::Local && !next.cloud_privacy_acknowledged)
    return fail(std::string(kCloudPrivacyAckRequired));
  // Both sides are normalized before they are compared, so two spellings of one model id do not
  // count as a change of model.
  const AIConfig prev = normalize_model_id(engine_config(*engine));

  bool has_key = false;
  {
    // This block ends before the engine's mutex is taken, so the two locks are never nested here.
    // has_key is read under the same lock as the write and carried out for the state below.
    auto db = lock_db(*state->db);
    if (auto written = set_setting(*db, "ai_config", serialize_ai_config(next)); !written)
      return fail("DB write: " + written.error());
    has_key = has_provider_api_key(*db, next.provider);
    trigger_config_backup(*db);
  }
  {
    std::unique_lock lock(engine->config->mutex);
    engine->config->value = next;
  }
  // Saving other fields with the same model and provider keeps the model loaded; a change in
  // either one releases it.
  if (next.model_id != prev.model_id || next.provider != prev.provider)
    release_model_for_change(*engine);
  // Comes after the release, so the state the page polls describes the new configuration and not
  // the model just let go.
  set_engine_state(*engine, configured_state(next, has_key));
  log_info(kTarget, "Configuración IA guardada");
  return answer_null();
}

Answer list_ai_provider_models(const CallContext& c) {
  auto provider = read_provider_arg(c.args, c.command);
  if (!provider) return fail(provider.error());
  std::string key;
  // Local goes on with an empty key. For the others the key is copied out and the connection
  // released before the provider is asked, so a slow reply does not hold up the database.
  if (*provider != AIProvider::Local) {
    auto state = c.require<AppState>();
    auto loaded = with_db(*state->db, [&](Database& db) { return load_provider_api_key(db, *provider); });
    if (!loaded) return fail(loaded.error());
    key = std::move(*loaded);
  }
  auto models = list_provider_models(*provider, key);
  if (!models) return fail(models.error());
  return serialize_model_options(*models);
}

Answer get_ai_provider_api_key_status(const CallContext& c) {
  auto provider = read_provider_arg(c.args, c.command);
  if (!provider) return fail(provider.error());
  auto state = c.require<AppState>();
  const bool has = with_db(*state->db, [&](Database& db) { return has_provider_api_key(db, *provider); });
  // The page learns whether a key exists; the key itself is not part of the answer.
  return write_compact_value(Json{{"has_api_key", has}});
}

// Stores `value` as the provider's key (the settings store encrypts it).
Answer store_provider_key(const CallContext& c, AIProvider provider, std::string_view value) {
  auto setting = provider_api_key_setting(provider);
  if (!setting) return fail("AI_PROVIDER_API_KEY_UNSUPPORTED");
  auto state = c.require<AppState>();
  auto db = lock_db(*state->db);
  if (auto written = set_setting(*db, *setting, value); !written)
    return fail("DB write: " + written.error());
  trigger_config_backup(*db);
  return answer_null();
}

Answer save_ai_provider_api_key(const CallContext& c) {
  auto provider = read_provider_arg(c.args, c.command);
  if (!provider) return fail(provider.error());
  auto key = c.arg<std::string>("apiKey");
  if (!key) return fail(key.error());
  // Pasted blanks around the key are cut, so " abc " is stored as "abc". A key of blanks alone
  // becomes empty, which stores the same as clearing it.
  return store_provider_key(c, *provider, trim(*key));
}

Answer clear_ai_provider_api_key(const CallContext& c) {
  auto provider = read_provider_arg(c.args, c.command);
  if (!provider) return fail(provider.error());
  return store_provider_key(c, *provider, "");  // the row stays, empty
}

Answer download_ai_model(const CallContext& c) {
  auto id = c.arg<std::string>("modelId");
  if (!id) return fail(id.error());
  auto engine = c.require<AIEngine>();
  if (auto done = download_model(*engine, *id); !done) return fail(done.error());
  return answer_null();
}

Answer cancel_ai_download(const CallContext& c) {
  auto engine = c.require<AIEngine>();
  if (auto cancelled = cancel_download(*engine); !cancelled) return fail(cancelled.error());
  return answer_null();
}

Answer delete_ai_model(const CallContext& c) {
  auto name = c.arg<std::string>("modelName");
  if (!name) return fail(name.error());
  auto engine = c.require<AIEngine>();
  // Only the configured model touches the engine. Deleting another one leaves the loaded model and
  // the state alone.
  if (*name == engine_config(*engine).model_id) {
    // Out of memory and out of use before the file goes, also when it stays.
    release_model_for_change(*engine);
    set_engine_state(*engine, engine_state::NotInstalled{});
  }
  if (auto deleted = delete_model(*name); !deleted) return fail(deleted.error());
  return answer_null();
}

}  // namespace

// The download is Async because it runs long and cancel_ai_download has to get through while it
// does.
void register_ai_commands(CommandTable& table) {
  table.add("get_ai_status", RunMode::Sync, get_ai_status);
  table.add("save_ai_config", RunMode::Sync, save_ai_config);
  table.add("list_ai_provider_models", RunMode::Async, list_ai_provider_models);
  table.add("get_ai_provider_api_key_status", RunMode::Sync, get_ai_provider_api_key_status);
  table.add("save_ai_provider_api_key", RunMode::Sync, save_ai_provider_api_key);
  table.add("clear_ai_provider_api_key", RunMode::Sync, clear_ai_provider_api_key);
  table.add("download_ai_model", RunMode::Async, download_ai_model);
  table.add("cancel_ai_download", RunMode::Sync, cancel_ai_download);
  table.add("delete_ai_model", RunMode::Sync, delete_ai_model);
}

}  // namespace vk
