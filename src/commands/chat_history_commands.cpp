/*
 * Answers the page's calls about the AI chat's active thread. Each command holds the connection's
 * lock from its first database step until its answer is built, and reading and starting anew share
 * one helper, so the page gets the same shape from both. The two commands that end a conversation
 * also drop its pending actions before that lock is released.
 */
#include "commands/chat_history_commands.h"

#include "ai_engine/actions/actions.h"
#include "ai_engine/engine.h"
#include "ai_engine/memory/memory.h"
#include "commands/app_state.h"

namespace vk {
namespace {

// Expects the caller to hold the connection's lock already and takes none itself.
Answer thread_state_answer(Database& db) {
  auto state = recent_chat_entries(db);
  if (!state) return fail(state.error());
  return write_thread_state(*state);
}

Answer get_ai_chat_history(const CallContext& c) {
  auto state = c.require<AppState>();
  LockedDb db = lock_db(*state->db);
  return thread_state_answer(*db);
}

Answer start_new_ai_chat(const CallContext& c) {
  auto state = c.require<AppState>();
  auto engine = c.require<AIEngine>();
  LockedDb db = lock_db(*state->db);
  if (auto rotated = rotate_thread(*db); !rotated) return fail(rotated.error());
  // A pending action belongs to the conversation that proposed it, on every
  // channel, so it ends with it; the map's lock comes after connection #2's.
  clear_pending_actions(*engine->pending_actions);
  return thread_state_answer(*db);
}

Answer clear_ai_chat_history(const CallContext& c) {
  auto state = c.require<AppState>();
  auto engine = c.require<AIEngine>();
  LockedDb db = lock_db(*state->db);
  // A failed clear returns here, before the pending actions are touched, so they stay with their
  // conversation.
  if (auto cleared = clear_thread(*db); !cleared) return fail(cleared.error());
  clear_pending_actions(*engine->pending_actions);
  return answer_null();
}

}  // namespace

void register_chat_history_commands(CommandTable& table) {
  table.add("get_ai_chat_history", RunMode::Sync, get_ai_chat_history);
  table.add("start_new_ai_chat", RunMode::Sync, start_new_ai_chat);
  table.add("clear_ai_chat_history", RunMode::Sync, clear_ai_chat_history);
}

}  // namespace vk
