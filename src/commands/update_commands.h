// The update check's commands: the stored state, a check, and the install.
#pragma once

#include "commands/dispatcher.h"

namespace vk {

void register_update_commands(CommandTable& table);

}  // namespace vk
