// The configuration backup commands: uploading one at once, reading the one
// the linked account holds, and restoring a backup into this installation.
#pragma once

#include "commands/dispatcher.h"

namespace vk {

void register_backup_commands(CommandTable& table);

}  // namespace vk
