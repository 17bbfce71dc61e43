// The key-value settings store (table app_settings). Values of the secret
// keys are encrypted at rest; every other value is kept as plain text.
#pragma once

#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/result.h"
#include "storage/sqlite.h"

namespace vk {

// The stored value, decrypted for a secret key; empty when the key was never
// stored. Runs on the caller's connection under the caller's lock.
Result<std::optional<std::string>> get_setting(Database& db, std::string_view key);

// Inserts or replaces the value. For a secret key an encryption failure is
// returned and nothing is written, so a secret never lands in plain text.
Result<void> set_setting(Database& db, std::string_view key, std::string_view value);

// Writes every pair as set_setting does, all in one immediate transaction:
// either all are stored or, on the first failure (the busy wait for another
// connection's write lock included), none is, and that failure is returned.
Result<void> set_settings(Database& db,
                          const std::vector<std::pair<std::string_view, std::string>>& values);

// Deletes the keys' rows; keys never stored are passed over.
Result<void> delete_settings(Database& db, std::initializer_list<std::string_view> keys);

// Held by every read-change-write of the setting `disabled_remotes` (the
// interface's and the remote control's run on different connections), so
// that neither writes back a list the other has just changed.
std::mutex& disabled_remotes_mutex();

// Every stored pair as stored (secret values stay encrypted), in table
// order; a pair whose key or value cannot be read as text is left out. The
// failure texts carry their context: "Error leyendo settings: {}" when the
// query cannot be prepared, "Query error: {}" when the first row cannot be
// read. A failure after that ends the list with the pairs read so far.
Result<std::vector<std::pair<std::string, std::string>>> list_stored_settings(Database& db);

}  // namespace vk
