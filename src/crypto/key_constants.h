// The two build constants behind the local key.
//
// NEVER CHANGE THESE. Every secret already stored on a user's machine was
// encrypted with a key derived from them; a different byte here makes all of
// those values unreadable after an update.
#pragma once

#include <string_view>

namespace vk::key_constants {

// Appended to the machine facts before hashing them into the device id.
inline constexpr std::string_view kDeviceIdLabel = "veltrimak-device-id-v1";
// Appended to the device id before hashing it into the 32-byte key.
inline constexpr std::string_view kKeySalt = "veltrimak-local-key-salt-v1";

static_assert(kDeviceIdLabel.size() == 22);
static_assert(kKeySalt.size() == 27);

}  // namespace vk::key_constants
