// Random version-4 UUIDs, written lower-case in 8-4-4-4-12 groups: "3f2c…-4…".
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "lib/result.h"

namespace vk {

// The UUID of 16 random bytes, with its version (4) and variant bits set.
std::string uuid_v4_from(std::array<std::uint8_t, 16> bytes);
// A new UUID from the system's random source; its error text when that fails.
Result<std::string> new_uuid_v4();

}  // namespace vk
