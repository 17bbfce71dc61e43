// The sync rule and target records: what a rule copies, where to and when,
// with their JSON forms (IPC, the `targets` column, the configuration backup).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/json_conventions.h"

namespace vk {

struct SyncTarget {
  std::string id;
  std::string remote_name;
  std::string remote_path;
  std::string protocol;
  std::string display_name;
  std::optional<std::string> jbod_id;  // set when the target is a storage pool
};

struct SyncRule {
  std::string id;
  std::string name;
  std::string source_path;
  std::vector<SyncTarget> targets;
  std::string sync_mode;
  std::optional<std::uint32_t> interval_minutes;
  std::optional<std::string> cron_expression;
  std::string strategy;
  std::string filter_preset;
  std::vector<std::string> custom_excludes;
  bool encryption_enabled = false;
  bool enabled = false;
  std::string conflict_strategy;
};

// Whether a rule of this mode is watched, its folder's changes sent as they
// come, rather than run by a timer or by hand (every mode the scheduler does
// not run is watched).
inline bool watched_sync_mode(std::string_view sync_mode) {
  return sync_mode != "manual" && sync_mode != "scheduled" && sync_mode != "interval";
}

template <>
struct RecordSpec<SyncTarget> {
  static constexpr std::string_view name = "SyncTarget";
  static constexpr auto fields = std::tuple{
      field("id", &SyncTarget::id),
      field("remote_name", &SyncTarget::remote_name),
      field("remote_path", &SyncTarget::remote_path),
      field("protocol", &SyncTarget::protocol),
      field("display_name", &SyncTarget::display_name),
      // The only default: an array of five elements is a target without pool.
      defaulted("jbod_id", &SyncTarget::jbod_id),
  };
};

template <>
struct RecordSpec<SyncRule> {
  static constexpr std::string_view name = "SyncRule";
  static constexpr auto fields = std::tuple{
      field("id", &SyncRule::id),
      field("name", &SyncRule::name),
      field("source_path", &SyncRule::source_path),
      field("targets", &SyncRule::targets),
      field("sync_mode", &SyncRule::sync_mode),
      field("interval_minutes", &SyncRule::interval_minutes),
      field("cron_expression", &SyncRule::cron_expression),
      field("strategy", &SyncRule::strategy),
      field("filter_preset", &SyncRule::filter_preset),
      field("custom_excludes", &SyncRule::custom_excludes),
      field("encryption_enabled", &SyncRule::encryption_enabled),
      field("enabled", &SyncRule::enabled),
      field("conflict_strategy", &SyncRule::conflict_strategy),
  };
};

// Compact text, fields in declaration order (IPC answers, `get_rules`).
std::string serialize_sync_rule(const SyncRule& rule);
std::string serialize_sync_target(const SyncTarget& target);
// Lists as "[a,b]": rules for the remote commands, the `targets` column.
std::string serialize_sync_rules(const std::vector<SyncRule>& rules);
std::string serialize_sync_targets(const std::vector<SyncTarget>& targets);
// The answer of `get_sync_rules`: each rule as above with one more key,
// "source_available", whether its folder is there (`available`, one per rule).
std::string serialize_listed_sync_rules(const std::vector<SyncRule>& rules,
                                        const std::vector<bool>& available);
// Generic values for the configuration backup.
Json serialize_backup_sync_rule(const SyncRule& rule);
Json serialize_backup_sync_target(const SyncTarget& target);

Result<SyncRule> sync_rule_from_value(const Json& value);
Result<SyncTarget> sync_target_from_value(const Json& value);
// The `targets` column: one JSON array of targets.
Result<std::vector<SyncTarget>> parse_sync_targets(std::string_view text);

}  // namespace vk
