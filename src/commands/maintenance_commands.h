// The factory reset and opening a web address in the user's browser.
#pragma once

#include <string_view>

#include "commands/dispatcher.h"
#include "lib/result.h"

namespace vk {

// Only absolute http and https addresses may reach the browser; anything
// else (an option-like "-…", file:, a bare path) is refused with the reason.
Result<void> check_browser_url(std::string_view url);
// Checks the address and hands it to xdg-open as its only argument.
Result<void> open_url_in_browser(const std::string& url);

// open_in_browser hands a checked address to xdg-open as its only argument.
void register_maintenance_commands(CommandTable& table);

}  // namespace vk
