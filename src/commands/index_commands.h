// The file index's command: a full rebuild over every enabled rule's folder.
#pragma once

#include "commands/dispatcher.h"

namespace vk {

void register_index_commands(CommandTable& table);

}  // namespace vk
