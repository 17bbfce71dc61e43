// The key-value settings store (table app_settings). Values of the secret
// keys are encrypted at rest; every other value is kept as plain text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "lib/result.h"
#include "storage/sqlite.h"

namespace vk {

// The stored value, decrypted for a secret key; empty when the key was never
// stored. Runs on the caller's connection under the caller's lock.
Result<std::optional<std::string>> get_setting(Database& db, std::string_view key);

// Inserts or replaces the value. For a secret key an encryption failure is
// returned and nothing is written, so a secret never lands in plain text.
Result<void> set_setting(Database& db, std::string_view key, std::string_view value);

}  // namespace vk
