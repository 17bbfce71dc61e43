// The freedesktop side of the desktop session, without GTK: the XDG
// autostart entry $XDG_CONFIG_HOME/autostart/veltrimak.desktop (else
// ~/.config/autostart), whose Exec= is the absolute path of the program, and
// `xdg-open` for web addresses. Offered to commands as DesktopServices.
//
// The program's own entry is a regular file at that place whose
// [Desktop Entry] Exec starts this program (the path, or the same file):
// only such an entry counts as the start with the session being on, and
// only such an entry is ever removed.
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
// start; empty means the `veltrimak` program beside the running one. Only the
// program's own entry is ever replaced or removed: anything else at its place
// (another program's entry, a link, a folder, a file put there while the
// entry was written) stays, and the error says what it is.
Result<void> set_autostart_entry(bool enabled, const std::filesystem::path& program = {});
// Whether the entry can be written without replacing anything but the
// program's own entry: the error says what else stands at its place.
Result<void> autostart_entry_can_be_written(const std::filesystem::path& program = {});
// Whether the program's own entry (for `program`, as above) is in place.
bool autostart_entry_is_ours(const std::filesystem::path& program = {});
// Whether anything at all is at the entry's place.
bool autostart_entry_exists();

// Only absolute http and https addresses may reach the browser; anything
// else (an option-like "-…", file:, a bare path) is refused with the reason.
Result<void> check_browser_url(std::string_view url);
// Checks the address and hands it to xdg-open as its only argument.
Result<void> open_url_in_browser(const std::string& url);

std::shared_ptr<DesktopServices> make_xdg_desktop_services();

}  // namespace vk
