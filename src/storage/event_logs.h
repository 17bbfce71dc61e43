// Table `event_logs`: the row writer the logging pipeline is handed at
// start-up, and the purge of old rows.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "lib/logging.h"
#include "lib/result.h"
#include "storage/sqlite.h"

namespace vk {

// Inserts one row on a plain connection of its own (no pragma, no schema:
// until the table exists the insert fails). Every failure is silent.
void write_event_log_row(const std::filesystem::path& db_path, std::string_view level,
                         std::string_view target, std::string_view message);

// The writer for install_logging: each event becomes a row of `db_path`.
EventRowWriter event_log_row_writer(std::filesystem::path db_path);

// Deletes the rows older than `days` days. Rows deleted.
Result<std::int64_t> purge_old_event_logs(Database& db, std::int32_t days);

}  // namespace vk
