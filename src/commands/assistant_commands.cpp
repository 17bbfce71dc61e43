/*
 * Serves the desktop chat: a message becomes an assistant turn together with a line about the
 * system's state, and a proposed file action is confirmed or cancelled by its id. Proposed actions
 * wait in the engine's pending_actions, which is where both of those handlers look them up. Each
 * of the two ends by recording an event and a message on the desktop channel. The handlers let go
 * of the connection before the turn or the file work begins.
 */
#include "commands/assistant_commands.h"

#include <fmt/format.h>

#include <optional>
#include <string>

#include "ai_engine/actions/actions.h"
#include "ai_engine/assistant/assistant.h"
#include "ai_engine/engine.h"
#include "ai_engine/memory/memory.h"
#include "commands/app_state.h"
#include "storage/assistant_queries.h"

namespace vk {
namespace {

bool cloud_provider(AIEngine& engine) {
  return config_snapshot(engine).provider != AIProvider::Local;
}

// What the desktop chat records of an action's end: an event, then its
// message. The memory is a record, not the outcome: its failures are dropped.
void record_action_end(AppState& state, AIEngine& engine, std::string_view event,
                       const Json& event_payload, std::string_view message,
                       const std::optional<Json>& message_payload) {
  // Read before the connection is locked, so the engine's configuration is not asked for while
  // holding it. Both entries carry the same flag, even if the provider is changed meanwhile.
  const bool cloud = cloud_provider(engine);
  // One lock covers both entries, so nothing else written through this connection can land between
  // the event and its message.
  LockedDb db = lock_db(*state.db);
  (void)append_entry(*db, kChannelDesktop, EntryKind::AssistantEvent, event, event_payload, cloud);
  (void)append_entry(*db, kChannelDesktop, EntryKind::AssistantMessage, message, message_payload,
                     cloud);
}

// A failed count reads as 0, so the chat still gets its state line when a query goes wrong.
std::int64_t count_or_zero(Database& db, std::string_view sql) {
  return query_count(db, sql).value_or(0);
}

// The desktop's system-state line: the counts and the pause flag read under
// connection #2's lock, the flag's own lock second.
std::string chat_context(AppState& state) {
  LockedDb db = lock_db(*state.db);
  const std::int64_t active = count_or_zero(*db, kCountActiveTasks);
  const std::int64_t queued = count_or_zero(*db, kCountQueuedTasks);
  const std::int64_t rules = count_or_zero(*db, kCountEnabledRules);
  bool paused = false;
  {
    // Code that needs both locks must take them in this order. The other way round, two threads
    // could each hold one and wait for the other.
    std::lock_guard lock(state.paused->mutex);
    paused = state.paused->paused;
  }
  return fmt::format("Active transfers: {}, Queued: {}, Total rules: {}, Online: yes, Paused: {}",
                     active, queued, rules, paused ? "yes" : "no");
}

Answer ai_chat(const CallContext& c) {
  auto message = c.arg<std::string>("message");
  if (!message) return fail(message.error());
  auto state = c.require<AppState>();
  auto engine = c.require<AIEngine>();
  // A finished string, with both locks released by the time the turn starts. The turn is given the
  // shared database itself, so holding the connection here could block it. The figures are those
  // of this moment and do not follow changes during the turn.
  const std::string context = chat_context(*state);
  auto response = run_assistant_turn(*engine, *state->db, *message, context, kChannelDesktop);
  if (!response) return fail(response.error());
  return write_assistant_response(*response);
}

Answer ai_confirm_action(const CallContext& c) {
  auto id = c.arg<std::string>("actionId");
  if (!id) return fail(id.error());
  auto state = c.require<AppState>();
  auto engine = c.require<AIEngine>();
  // The folders are read first and the connection let go: the file work
  // runs with no lock held.
  const AllowedFolders allowed = with_db(*state->db, read_allowed_folders);
  auto result = confirm_pending_action(*engine->pending_actions, *id, allowed);
  // A failure returns before anything is recorded, so the chat's memory holds confirmations only
  // for actions that were carried out.
  if (!result) return fail(result.error());
  // The count is stored twice: with 3 files, both the event's payload and the message's payload
  // say files_affected 3.
  record_action_end(*state, *engine, "La acción pendiente fue confirmada y ejecutada.",
                    {{"action_id", *id},
                     {"event_type", "action_confirmed"},
                     {"files_affected", result->files_affected}},
                    result->message, Json{{"files_affected", result->files_affected}});
  return write_compact_value(serialize_action_result(*result));
}

Answer ai_cancel_action(const CallContext& c) {
  auto id = c.arg<std::string>("actionId");
  if (!id) return fail(id.error());
  auto state = c.require<AppState>();
  auto engine = c.require<AIEngine>();
  cancel_pending_action(*engine->pending_actions, *id);
  // No files were touched, so the message gets no payload, where a confirmation carries its count.
  record_action_end(*state, *engine, "La acción pendiente fue cancelada por el usuario.",
                    {{"action_id", *id}, {"event_type", "action_cancelled"}},
                    "Acción cancelada por el usuario.", std::nullopt);
  return answer_null();
}

}  // namespace

void register_assistant_commands(CommandTable& table) {
  table.add("ai_chat", RunMode::Async, ai_chat);
  table.add("ai_confirm_action", RunMode::Sync, ai_confirm_action);
  table.add("ai_cancel_action", RunMode::Sync, ai_cancel_action);
}

}  // namespace vk
