// The chat-history commands of the desktop chat: list the active thread,
// start a new one, clear the current one.
#pragma once

#include "commands/dispatcher.h"

namespace vk {

void register_chat_history_commands(CommandTable& table);

}  // namespace vk
