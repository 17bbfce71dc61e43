// The settings, status, history, pool, account and model-choice records the
// core hands to the web interface (and, for the history, to the assistant and
// the remote-command channel), with their JSON forms.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "records/json_conventions.h"

namespace vk {

// One `transfer_history` row as callers outside the database see it.
struct TransferEntry {
  std::string filename;
  std::string local_path;
  std::string target_name;
  std::string status;
  std::string timestamp;  // the database's UTC text
  std::uint64_t size_bytes = 0;
  std::optional<std::string> error_message;  // absent when the transfer worked
};

// One failure the status still counts (`count_unsettled_failures`): a file or
// folder of a rule not sent to one of the rule's targets since its newest
// failed task, with that task's reason and time.
struct SyncFailure {
  std::string filename;
  std::string local_path;
  std::string rule_id;
  std::string rule_name;
  // The remote the task went to, or the pool's name when no member took it.
  std::string target_name;
  std::optional<std::string> pool_name;  // the pool the target belongs to
  std::string target_path;
  std::string reason;
  std::string failed_at;       // the database's UTC text
  std::uint32_t failures = 1;  // failed tasks of this path and target since
};

// What the last look at a rule's folder found, for the rule's card:
// `replaced` when another disk or folder is at the rule's path than the one
// its files were sent from (`folder` is what is there, `sent_from` that
// one); nothing is deleted in the cloud for what is missing from it then.
// `unmirrored`: files missing since the folder was last watched that were
// not removed in the cloud, the folder not looking like the one that sent
// them.
struct RuleFolderState {
  std::string rule_id;
  bool replaced = false;
  std::string folder;
  std::string sent_from;
  std::uint64_t unmirrored = 0;
};

// The settings the interface shows and always saves back as one record.
struct AppSettings {
  std::uint32_t max_workers = 0;
  std::uint32_t debounce_ms = 0;
  std::uint32_t bandwidth_limit_kbps = 0;  // 0 = no limit
  bool start_with_os = false;
  std::string language;
  std::string notification_level;
  bool ai_require_confirmation = false;
  bool ai_enabled = false;
  bool wizard_completed = false;
  bool config_backup_enabled = false;
  std::string telegram_bot_token;
  std::vector<std::int64_t> telegram_allowed_ids;
};

struct AppStatus {
  bool all_synced = false;  // see make_app_status
  std::uint32_t active_tasks = 0;
  std::uint32_t queued_tasks = 0;
  std::uint32_t recent_errors = 0;
  bool paused = false;
  bool online = false;
};

// Where a cloud folder's path starts on an SFTP or FTP server: as the path
// itself says (from "/" the server's root, else the account's home), or
// fixed by the root of an `alias` on the way there.
enum class ServerPathStart { CloudFolder, Root, Home };

// The SFTP or FTP server a pool member finally names, through `alias`
// remotes: its type ("sftp", "ftp"), its remote's name and where a cloud
// folder of the pool starts on it.
struct MemberServer {
  std::string type;
  std::string remote;
  ServerPathStart start = ServerPathStart::CloudFolder;
};

struct JbodMember {
  std::string remote_name;
  std::string provider;
  std::string display_name;
  std::uint32_t fill_order = 0;
  // The member lists used before total; the pool lists them the other way round.
  std::uint64_t used_bytes = 0;
  std::uint64_t total_bytes = 0;
  std::optional<MemberServer> server;  // absent: no SFTP or FTP server
};

struct JbodInfo {
  std::string id;
  std::string name;
  std::vector<JbodMember> members;  // by fill_order ascending
  std::uint64_t total_bytes = 0;
  std::uint64_t used_bytes = 0;
};

struct CloudAccountInfo {
  std::string remote_name;
  std::string provider;
  std::string display_name;
  std::uint64_t used_bytes = 0;
  std::uint64_t total_bytes = 0;
  bool connected = false;
  bool enabled = false;
  std::optional<std::string> jbod_id;  // absent outside every pool
  // Its space is unknown: its backend cannot tell it (not connected, but
  // whether it answers is not known, so the interface must not say it does
  // not), or it answered without a total (connected).
  bool space_unsupported = false;
};

// An account as rclone's configuration names it, before any server is asked
// (`list_cloud_accounts`); `get_cloud_account` adds its figures.
struct CloudAccountEntry {
  std::string remote_name;
  std::string provider;
  std::string display_name;  // `configured_display_name`
  bool enabled = false;
  std::optional<std::string> jbod_id;
};

// One model a cloud AI provider offers.
struct ModelOption {
  std::string id;
  std::string label;
};

template <>
struct RecordSpec<TransferEntry> {
  static constexpr std::string_view name = "TransferEntry";
  static constexpr auto fields = std::tuple{
      field("filename", &TransferEntry::filename),
      field("local_path", &TransferEntry::local_path),
      field("target_name", &TransferEntry::target_name),
      field("status", &TransferEntry::status),
      field("timestamp", &TransferEntry::timestamp),
      field("size_bytes", &TransferEntry::size_bytes),
      field("error_message", &TransferEntry::error_message),
  };
};

template <>
struct RecordSpec<SyncFailure> {
  static constexpr std::string_view name = "SyncFailure";
  static constexpr auto fields = std::tuple{
      field("filename", &SyncFailure::filename),
      field("local_path", &SyncFailure::local_path),
      field("rule_id", &SyncFailure::rule_id),
      field("rule_name", &SyncFailure::rule_name),
      field("target_name", &SyncFailure::target_name),
      field("pool_name", &SyncFailure::pool_name),
      field("target_path", &SyncFailure::target_path),
      field("reason", &SyncFailure::reason),
      field("failed_at", &SyncFailure::failed_at),
      field("failures", &SyncFailure::failures),
  };
};

template <>
struct RecordSpec<RuleFolderState> {
  static constexpr std::string_view name = "RuleFolderState";
  static constexpr auto fields = std::tuple{
      field("rule_id", &RuleFolderState::rule_id),
      field("replaced", &RuleFolderState::replaced),
      field("folder", &RuleFolderState::folder),
      field("sent_from", &RuleFolderState::sent_from),
      field("unmirrored", &RuleFolderState::unmirrored),
  };
};

template <>
struct RecordSpec<AppSettings> {
  static constexpr std::string_view name = "AppSettings";
  static constexpr auto fields = std::tuple{
      field("max_workers", &AppSettings::max_workers),
      field("debounce_ms", &AppSettings::debounce_ms),
      field("bandwidth_limit_kbps", &AppSettings::bandwidth_limit_kbps),
      field("start_with_os", &AppSettings::start_with_os),
      field("language", &AppSettings::language),
      field("notification_level", &AppSettings::notification_level),
      field("ai_require_confirmation", &AppSettings::ai_require_confirmation),
      field("ai_enabled", &AppSettings::ai_enabled),
      field("wizard_completed", &AppSettings::wizard_completed),
      field("config_backup_enabled", &AppSettings::config_backup_enabled),
      field("telegram_bot_token", &AppSettings::telegram_bot_token),
      field("telegram_allowed_ids", &AppSettings::telegram_allowed_ids),
  };
};

template <>
struct RecordSpec<AppStatus> {
  static constexpr std::string_view name = "AppStatus";
  static constexpr auto fields = std::tuple{
      field("all_synced", &AppStatus::all_synced),
      field("active_tasks", &AppStatus::active_tasks),
      field("queued_tasks", &AppStatus::queued_tasks),
      field("recent_errors", &AppStatus::recent_errors),
      field("paused", &AppStatus::paused),
      field("online", &AppStatus::online),
  };
};

template <>
struct ValueSet<ServerPathStart> {
  static constexpr std::string_view texts[] = {"cloud_folder", "root", "home"};
};

template <>
struct RecordSpec<MemberServer> {
  static constexpr std::string_view name = "MemberServer";
  static constexpr auto fields = std::tuple{
      field("type", &MemberServer::type),
      field("remote", &MemberServer::remote),
      field("start", &MemberServer::start),
  };
};

template <>
struct RecordSpec<JbodMember> {
  static constexpr std::string_view name = "JbodMember";
  static constexpr auto fields = std::tuple{
      field("remote_name", &JbodMember::remote_name),
      field("provider", &JbodMember::provider),
      field("display_name", &JbodMember::display_name),
      field("fill_order", &JbodMember::fill_order),
      field("used_bytes", &JbodMember::used_bytes),
      field("total_bytes", &JbodMember::total_bytes),
      field("server", &JbodMember::server),
  };
};

template <>
struct RecordSpec<JbodInfo> {
  static constexpr std::string_view name = "JbodInfo";
  static constexpr auto fields = std::tuple{
      field("id", &JbodInfo::id),
      field("name", &JbodInfo::name),
      field("members", &JbodInfo::members),
      field("total_bytes", &JbodInfo::total_bytes),
      field("used_bytes", &JbodInfo::used_bytes),
  };
};

template <>
struct RecordSpec<CloudAccountInfo> {
  static constexpr std::string_view name = "CloudAccountInfo";
  static constexpr auto fields = std::tuple{
      field("remote_name", &CloudAccountInfo::remote_name),
      field("provider", &CloudAccountInfo::provider),
      field("display_name", &CloudAccountInfo::display_name),
      field("used_bytes", &CloudAccountInfo::used_bytes),
      field("total_bytes", &CloudAccountInfo::total_bytes),
      field("connected", &CloudAccountInfo::connected),
      field("enabled", &CloudAccountInfo::enabled),
      field("jbod_id", &CloudAccountInfo::jbod_id),
      field("space_unsupported", &CloudAccountInfo::space_unsupported),
  };
};

template <>
struct RecordSpec<CloudAccountEntry> {
  static constexpr std::string_view name = "CloudAccountEntry";
  static constexpr auto fields = std::tuple{
      field("remote_name", &CloudAccountEntry::remote_name),
      field("provider", &CloudAccountEntry::provider),
      field("display_name", &CloudAccountEntry::display_name),
      field("enabled", &CloudAccountEntry::enabled),
      field("jbod_id", &CloudAccountEntry::jbod_id),
  };
};

template <>
struct RecordSpec<ModelOption> {
  static constexpr std::string_view name = "ModelOption";
  static constexpr auto fields = std::tuple{
      field("id", &ModelOption::id),
      field("label", &ModelOption::label),
  };
};

// Transfer history: compact text for `get_transfer_history` and the remote
// command of that name; a generic value for the assistant's history tool.
std::string serialize_transfer_entry(const TransferEntry& entry);
std::string serialize_transfer_entries(const std::vector<TransferEntry>& entries);
Json transfer_entry_to_value(const TransferEntry& entry);
Json transfer_entries_to_value(const std::vector<TransferEntry>& entries);

// The failures the status counts (`get_sync_failures`).
std::string serialize_sync_failures(const std::vector<SyncFailure>& failures);
// The rules' folders as last found (`get_rule_folder_states`).
std::string serialize_rule_folder_states(const std::vector<RuleFolderState>& states);

// Settings: the `settings` argument of `save_settings`, the `get_settings` result.
Result<AppSettings> app_settings_from_value(const Json& value);
std::string serialize_app_settings(const AppSettings& settings);

// The dashboard summary; `all_synced` follows from the two task counts.
AppStatus make_app_status(std::uint32_t active_tasks, std::uint32_t queued_tasks,
                          std::uint32_t recent_errors, bool paused, bool online);
std::string serialize_app_status(const AppStatus& status);

// Pools (`create_jbod`, `get_jbods`), accounts (`get_cluster_info`) and the
// models of a cloud provider (`list_ai_provider_models`).
std::string serialize_jbod_info(const JbodInfo& jbod);
std::string serialize_jbod_infos(const std::vector<JbodInfo>& jbods);
std::string serialize_cloud_accounts(const std::vector<CloudAccountInfo>& accounts);
std::string serialize_cloud_account(const CloudAccountInfo& account);
std::string serialize_cloud_account_entries(const std::vector<CloudAccountEntry>& entries);
std::string serialize_model_options(const std::vector<ModelOption>& models);

}  // namespace vk
