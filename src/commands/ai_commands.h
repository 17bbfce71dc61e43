// The AI settings screen's commands: the engine's status, which the page
// polls.
#pragma once

#include "commands/dispatcher.h"

namespace vk {

void register_ai_commands(CommandTable& table);

}  // namespace vk
