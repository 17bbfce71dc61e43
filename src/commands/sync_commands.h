// Sync control and status (pause, resume, counters, history, forced sync)
// and the rule commands.
#pragma once

#include "commands/dispatcher.h"

namespace vk {

void register_sync_commands(CommandTable& table);
void register_rule_commands(CommandTable& table);

}  // namespace vk
