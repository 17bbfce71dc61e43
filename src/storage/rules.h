// Table `sync_rules`: the row mapping, the loads, the upsert and the removal.
// Like every accessor here, each call runs its statements with bound values
// on the caller's connection, under the caller's lock, and keeps no state.
// Database errors come back as SQLite's own text; callers add their context.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/result.h"
#include "records/sync_rule.h"
#include "storage/sqlite.h"

namespace vk {

// Newest first. A row that cannot be read as a rule is left out with a
// WARN naming its id, so one damaged row never hides the other rules.
Result<std::vector<SyncRule>> load_sync_rules(Database& db);
// The rule of that id; none when there is none, or when its row cannot be
// read as a rule (left out with the same WARN).
Result<std::optional<SyncRule>> load_sync_rule(Database& db, std::string_view rule_id);
// Inserts, or replaces every column of an existing id but `created_at`.
Result<void> insert_sync_rule(Database& db, const SyncRule& rule);
// Rows changed (0 when no rule has that id).
Result<std::int64_t> set_rule_enabled(Database& db, std::string_view rule_id, bool enabled);
// Rows deleted (0 when no rule has that id); the rule's tasks and its
// record of what it sent go with it.
Result<std::int64_t> delete_rule_row(Database& db, std::string_view rule_id);

// The rule's source folder as stored; none when there is no such rule.
Result<std::optional<std::string>> load_rule_source(Database& db, std::string_view rule_id);

// Every rule row, enabled or not; 0 when the count cannot be read.
std::uint32_t count_sync_rules(Database& db);

struct RuleSource {
  std::string rule_id;
  std::string source_path;
  std::string filter_preset;
};

// Id, source folder and filter preset of every enabled rule, in table
// order; a row whose texts cannot be read is left out.
Result<std::vector<RuleSource>> load_enabled_rule_sources(Database& db);

// The source folder of every enabled rule, in table order: what the
// assistant's file actions, its folder list and the Telegram explorer may
// reach. A row whose text cannot be read is left out.
Result<std::vector<std::string>> load_enabled_rule_folders(Database& db);

}  // namespace vk
