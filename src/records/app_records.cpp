// Instantiates the settings, status, history and pool conventions once.
#include "records/app_records.h"

namespace vk {

// The serialize functions here return finished JSON text; the `_to_value` pair below gives Json
// values for the same entries, so a change to the entry's record form affects both.
std::string serialize_transfer_entry(const TransferEntry& entry) { return write_compact(entry); }
std::string serialize_transfer_entries(const std::vector<TransferEntry>& entries) {
  return write_compact(entries);
}
std::string serialize_sync_failures(const std::vector<SyncFailure>& failures) {
  return write_compact(failures);
}
Json transfer_entry_to_value(const TransferEntry& entry) { return to_value(entry); }
Json transfer_entries_to_value(const std::vector<TransferEntry>& entries) {
  return to_value(entries);
}

std::string serialize_rule_folder_states(const std::vector<RuleFolderState>& states) {
  return write_compact(states);
}

// The only reader among these functions; a value that does not fit comes back as a failed Result,
// which the caller must check before using the settings.
Result<AppSettings> app_settings_from_value(const Json& value) {
  return read_record<AppSettings>(value);
}
std::string serialize_app_settings(const AppSettings& settings) { return write_compact(settings); }

// Derives the first member, true only when nothing is active or queued: 0 and 0 give true, 0 and 2
// give false. Errors, pause and connection do not enter into it. The values are placed by
// position, so they must follow the member order of AppStatus.
AppStatus make_app_status(std::uint32_t active_tasks, std::uint32_t queued_tasks,
                          std::uint32_t recent_errors, bool paused, bool online) {
  return {active_tasks == 0 && queued_tasks == 0, active_tasks, queued_tasks, recent_errors,
          paused, online};
}
std::string serialize_app_status(const AppStatus& status) { return write_compact(status); }

std::string serialize_jbod_info(const JbodInfo& jbod) { return write_compact(jbod); }
std::string serialize_jbod_infos(const std::vector<JbodInfo>& jbods) { return write_compact(jbods); }
std::string serialize_cloud_accounts(const std::vector<CloudAccountInfo>& accounts) {
  return write_compact(accounts);
}
// Writes one account on its own, where serialize_cloud_accounts takes the whole list.
std::string serialize_cloud_account(const CloudAccountInfo& account) {
  return write_compact(account);
}
std::string serialize_cloud_account_entries(const std::vector<CloudAccountEntry>& entries) {
  return write_compact(entries);
}
std::string serialize_model_options(const std::vector<ModelOption>& models) {
  return write_compact(models);
}

}  // namespace vk
