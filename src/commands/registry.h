// Every subsystem's commands, gathered into one table. A subsystem that adds
// commands provides a register function and is listed in registry.cpp.
#pragma once

#include "commands/dispatcher.h"

namespace vk {

void register_all_commands(CommandTable& table);

}  // namespace vk
