// Start with the desktop session: an XDG autostart entry,
// $XDG_CONFIG_HOME/autostart/veltrimak.desktop (else ~/.config/autostart),
// whose Exec= is the absolute path of the program.
#pragma once

#include <filesystem>

#include "lib/result.h"

namespace vk {

std::filesystem::path autostart_entry_path();
// Writes (atomically) or removes the entry. `program` is the absolute path to
// start; empty means the `veltrimak` program beside the running one.
Result<void> set_autostart_entry(bool enabled, const std::filesystem::path& program = {});
bool autostart_entry_exists();

}  // namespace vk
