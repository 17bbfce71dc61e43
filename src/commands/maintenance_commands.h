// The factory reset and opening a web address in the user's browser.
#pragma once

#include "commands/dispatcher.h"

namespace vk {

// open_in_browser hands the address to the desktop's browser, which shows
// only checked http and https addresses.
void register_maintenance_commands(CommandTable& table);

}  // namespace vk
