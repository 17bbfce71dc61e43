// Pieces shared by the account commands' source files.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "commands/dispatcher.h"
#include "storage/sqlite.h"

namespace vk {

using SqlValue = std::variant<std::string, std::int64_t>;

// One statement with its parameters bound in order (?1, ?2 …).
Result<void> run_sql(Database& db, std::string_view sql, const std::vector<SqlValue>& values);

Answer add_cloud_account(const CallContext& c);

}  // namespace vk
