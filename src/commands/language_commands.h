// The language manager's commands: the status of every interface language,
// reading a locale file the page's bundle lacks, deleting one, and having the
// AI write one or complete one.
#pragma once

#include "commands/dispatcher.h"

namespace vk {

void register_language_commands(CommandTable& table);

}  // namespace vk
