// The general settings as one record: reading with defaults, saving, and the
// stored state of the update check.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "commands/dispatcher.h"
#include "records/app_records.h"
#include "storage/sqlite.h"

namespace vk {

// "+8" and "08" read as 8; a sign, blanks, fractions or overflow fail.
std::optional<std::uint32_t> parse_unsigned_setting(std::string_view text);
// Pieces between commas, trimmed; pieces that are not signed decimals (one
// optional "+" or "-", then digits, within 64 bits) are skipped.
std::vector<std::int64_t> parse_allowed_ids(std::string_view text);

// The numbers `save_settings` takes: a sent value outside its range (a
// fraction, a sign, too large) is refused, naming the key and the range,
// before anything is stored.
struct SettingRange {
  std::string_view key;
  std::uint32_t min;
  std::uint32_t max;
};
inline constexpr SettingRange kSettingRanges[] = {
    {"max_workers", 1, 16},
    {"debounce_ms", 500, 30000},
    {"bandwidth_limit_kbps", 0, 4294967295u},
};
// "Ajuste fuera de rango: {key} = {value} (permitido: de {min} a {max})";
// members that are absent or not numbers are left to the record's reader.
Result<void> check_setting_ranges(const Json& settings);

// The start with the session asked for where something that is not the
// program's own entry stands: `save_settings` stores nothing and answers
// this text, then what stands there.
inline constexpr std::string_view kAutostartRefusedText =
    "Ajustes no guardados: el inicio con la sesión no puede activarse";

AppSettings read_app_settings(Database& db);
// The twelve values, all stored or (on a failure, returned) none.
Result<void> write_app_settings(Database& db, const AppSettings& settings);

void register_settings_commands(CommandTable& table);

}  // namespace vk
