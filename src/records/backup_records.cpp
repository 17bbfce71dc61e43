// Instantiates the backup readers and the reply writer once.
#include "records/backup_records.h"

namespace vk {

Result<ConfigBackup> parse_config_backup(std::string_view text) {
  return read_record_text<ConfigBackup>(text);
}

Result<ConfigBackup> config_backup_from_value(const Json& value) {
  return read_record<ConfigBackup>(value);
}

std::string serialize_config_backup_reply(const std::optional<ConfigBackup>& backup) {
  return write_compact(backup);
}

}  // namespace vk
