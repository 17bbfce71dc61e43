#include "commands/ai_commands.h"

#include "ai_engine/cloud.h"
#include "ai_engine/engine.h"
#include "ai_engine/file_index.h"
#include "commands/app_state.h"

namespace vk {
namespace {

Answer get_ai_status(const CallContext& c) {
  auto engine = c.require<AIEngine>();
  auto state = c.require<AppState>();
  AIStatus status = ai_status_snapshot(*engine);
  with_db(*state->db, [&](Database& db) {
    status.index_stats = index_stats(db);
    status.provider_has_api_key = has_provider_api_key(db, status.config.provider);
  });
  return write_compact_value(serialize_ai_status(status));
}

}  // namespace

void register_ai_commands(CommandTable& table) {
  table.add("get_ai_status", RunMode::Sync, get_ai_status);
}

}  // namespace vk
