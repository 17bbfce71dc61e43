// The freedesktop side of the desktop session, without GTK: the XDG
// autostart entry $XDG_CONFIG_HOME/autostart/veltrimak.desktop (else
// ~/.config/autostart), whose Exec= is the absolute path of the program, and
// `xdg-open` for web addresses. Offered to commands as DesktopServices.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "commands/desktop_services.h"
#include "lib/result.h"

namespace vk {

std::filesystem::path autostart_entry_path();
// Writes (atomically) or removes the entry. `program` is the absolute path to
// start; empty means the `veltrimak` program beside the running one.
Result<void> set_autostart_entry(bool enabled, const std::filesystem::path& program = {});
bool autostart_entry_exists();

// Only absolute http and https addresses may reach the browser; anything
// else (an option-like "-…", file:, a bare path) is refused with the reason.
Result<void> check_browser_url(std::string_view url);
// Checks the address and hands it to xdg-open as its only argument.
Result<void> open_url_in_browser(const std::string& url);

std::shared_ptr<DesktopServices> make_xdg_desktop_services();

}  // namespace vk
