// Sync control and status (pause, resume, counters, history, forced sync)
// and the rule commands.
#pragma once

#include "commands/app_state.h"
#include "commands/dispatcher.h"
#include "queue/queue.h"

namespace vk {

// The pause of `pause_sync` and `resume_sync`: the flag, the queue when the
// program runs one, the log line. Shared with the Telegram bot.
void set_sync_paused(AppState& state, TaskQueue* queue, bool paused);
// `force_sync_now`'s body: one manual trigger per enabled rule.
Result<void> force_sync_rules(AppState& state);

void register_sync_commands(CommandTable& table);
void register_rule_commands(CommandTable& table);

}  // namespace vk
