// The language manager's commands: the status of every interface language,
// reading a locale file the page's bundle lacks, and deleting one.
#pragma once

#include "commands/dispatcher.h"

namespace vk {

void register_language_commands(CommandTable& table);

}  // namespace vk
