/*
 * Rebuilds the file index on request inside one with_db call, and answers the serialized result or
 * the rebuild's error text.
 */
#include "commands/app_state.h"
#include "commands/index_commands.h"
#include "ai_engine/file_index.h"
#include "records/assistant_records.h"

namespace vk {

void register_index_commands(CommandTable& table) {
  // In Sync mode the whole rebuild ends before invoke_handler returns.
  table.add("rebuild_file_index", RunMode::Sync, [](const CallContext& c) -> Answer {
    auto state = c.require<AppState>();
    auto result = with_db(*state->db, [](Database& db) { return rebuild_index(db); });
    if (!result) return fail(result.error());
    return write_compact_value(serialize_index_result(*result));
  });
}

}  // namespace vk
