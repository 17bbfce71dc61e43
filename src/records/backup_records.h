// The configuration backup as it comes back: the text of config_backup.json
// or the `backup` argument of the restore command, read into one record, and
// the reply that shows a read backup to the interface. Making and applying a
// backup belong to the account link.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "records/json_conventions.h"

namespace vk {

struct JbodBackup {
  std::string id;
  std::string name;
  std::vector<std::pair<std::string, std::uint32_t>> members;  // [remote_name, fill_order]
};

struct CloudAccountMeta {
  std::string remote_name;
  std::string provider;
  std::string display_name;
};

struct ConfigBackup {
  std::uint32_t version = 0;
  std::string created_at;
  std::string google_email;
  std::vector<std::pair<std::string, std::string>> settings;  // [key, value] rows
  // Kept as they came: a damaged or older rule must not spoil the rest of the
  // backup, so each is read as a rule only when the backup is applied.
  std::vector<Json> rules;
  std::vector<JbodBackup> jbods;
  std::vector<CloudAccountMeta> cloud_accounts;
};

template <>
struct RecordSpec<JbodBackup> {
  static constexpr std::string_view name = "JbodBackup";
  static constexpr auto fields = std::tuple{
      field("id", &JbodBackup::id),
      field("name", &JbodBackup::name),
      field("members", &JbodBackup::members),
  };
};

template <>
struct RecordSpec<CloudAccountMeta> {
  static constexpr std::string_view name = "CloudAccountMeta";
  // This order binds the array form: provider before display_name.
  static constexpr auto fields = std::tuple{
      field("remote_name", &CloudAccountMeta::remote_name),
      field("provider", &CloudAccountMeta::provider),
      field("display_name", &CloudAccountMeta::display_name),
  };
};

template <>
struct RecordSpec<ConfigBackup> {
  static constexpr std::string_view name = "ConfigBackup";
  static constexpr auto fields = std::tuple{
      field("version", &ConfigBackup::version),
      field("created_at", &ConfigBackup::created_at),
      field("google_email", &ConfigBackup::google_email),
      field("settings", &ConfigBackup::settings),
      field("rules", &ConfigBackup::rules),
      field("jbods", &ConfigBackup::jbods),
      field("cloud_accounts", &ConfigBackup::cloud_accounts),
  };
};

// The whole text of config_backup.json; only white space may follow.
Result<ConfigBackup> parse_config_backup(std::string_view text);
// The `backup` argument of `restore_config_backup`, already parsed.
Result<ConfigBackup> config_backup_from_value(const Json& value);

// The reply of `read_config_backup`: "null" without a backup, else the
// backup as compact text (keys in declaration order; the members of each
// rule object in byte order of their keys).
std::string serialize_config_backup_reply(const std::optional<ConfigBackup>& backup);

}  // namespace vk
