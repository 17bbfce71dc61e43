// Tables `jbods` and `jbod_members`: the storage pools and the accounts
// that fill them, in fill order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/result.h"
#include "storage/sqlite.h"

namespace vk {

struct JbodRow {
  std::string id;
  std::string name;
};

struct JbodMemberRow {
  std::string remote_name;
  std::uint32_t fill_order = 0;
};

Result<std::uint32_t> count_jbods(Database& db);
Result<bool> jbod_exists(Database& db, std::string_view jbod_id);
// "jbod_" and one more than the highest number in use; "jbod_1" when the
// query fails, so it never fails itself.
std::string next_jbod_id(Database& db);
// Oldest first.
Result<std::vector<JbodRow>> list_jbods(Database& db);
// Lowest fill order first.
Result<std::vector<JbodMemberRow>> get_jbod_members(Database& db, std::string_view jbod_id);
// The first pool SQLite yields that holds the remote; empty when none does.
Result<std::optional<std::string>> find_jbod_of_remote(Database& db, std::string_view remote_name);

// Fails when the id is taken.
Result<void> insert_jbod(Database& db, std::string_view jbod_id, std::string_view name);
Result<void> set_jbod_name(Database& db, std::string_view jbod_id, std::string_view name);
Result<void> delete_jbod_row(Database& db, std::string_view jbod_id);
// Adds the remote to the pool, or moves it to `fill_order` when it is in
// the pool already.
Result<void> set_pool_member(Database& db, std::string_view jbod_id, std::string_view remote_name,
                             std::int64_t fill_order);
Result<void> remove_pool_member(Database& db, std::string_view jbod_id,
                                std::string_view remote_name);

}  // namespace vk
