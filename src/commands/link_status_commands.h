// The account-link commands that read or use an existing link: its status,
// the stored token pair, and publishing a pairing code for the companion
// client.
#pragma once

#include <cstdint>
#include <string>

#include "commands/dispatcher.h"

namespace vk {

void register_link_status_commands(CommandTable& table);

// The six-digit pairing code of Unix time `unix_secs`: its low 32 bits,
// modulo 900000, plus 100000.
std::string pairing_code_at(std::int64_t unix_secs);

}  // namespace vk
