// Instantiates the readers of rclone's answers once for their callers.
#include "records/rclone_answers.h"

namespace vk {

// Turns rclone's output into typed results through read_record_text. The file list and the config
// dump name a standard container as the type, so their top-level value is a list or a map, not a
// record.
Result<RemoteSpaceInfo> parse_remote_space_info(std::string_view output) {
  return read_record_text<RemoteSpaceInfo>(output);
}

Result<std::vector<RemoteFileInfo>> parse_remote_file_list(std::string_view output) {
  return read_record_text<std::vector<RemoteFileInfo>>(output);
}

Result<RcloneConfigDump> parse_rclone_config_dump(std::string_view output) {
  return read_record_text<RcloneConfigDump>(output);
}

Result<RemoteFeatures> parse_remote_features(std::string_view output) {
  return read_record_text<RemoteFeatures>(output);
}

}  // namespace vk
