// The desktop chat's assistant commands: a chat message through the
// assistant's turn, and the confirmation or cancellation of a file action
// the assistant proposed.
#pragma once

#include "commands/dispatcher.h"

namespace vk {

void register_assistant_commands(CommandTable& table);

}  // namespace vk
