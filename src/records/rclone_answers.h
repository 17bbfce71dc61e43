// What rclone prints in JSON for `about --json`, `lsjson`, `config dump` and
// `backend features`,
// read into our own records. These answers are only ever read: nothing here
// writes them back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "records/json_conventions.h"

namespace vk {

// Bytes of one remote; a backend leaves out what it cannot tell.
struct RemoteSpaceInfo {
  std::optional<std::uint64_t> total;
  std::optional<std::uint64_t> used;
  std::optional<std::uint64_t> free;
  std::optional<std::uint64_t> trashed;
};

// One listing entry. The members keep rclone's capitalised keys, since the
// record mirrors rclone's answer; `ModTime` stays the text rclone wrote.
struct RemoteFileInfo {
  std::string Path;
  std::string Name;
  std::uint64_t Size = 0;
  std::string ModTime;
};

// What `backend features` says of a remote that decides how rclone compares
// files there: the finest modification time it keeps, in nanoseconds (100
// years or more: none), and the hashes it can tell.
struct RemoteFeatures {
  std::uint64_t Precision = 0;
  std::vector<std::string> Hashes;
};

// Remote name → setting name → value as rclone printed it (always a string
// in practice; an OAuth `token` is JSON text inside that string).
using RcloneRemoteSettings = std::unordered_map<std::string, Json>;
using RcloneConfigDump = std::unordered_map<std::string, RcloneRemoteSettings>;

template <>
struct RecordSpec<RemoteSpaceInfo> {
  static constexpr std::string_view name = "RemoteSpaceInfo";
  static constexpr auto fields = std::tuple{
      field("total", &RemoteSpaceInfo::total),
      field("used", &RemoteSpaceInfo::used),
      field("free", &RemoteSpaceInfo::free),
      field("trashed", &RemoteSpaceInfo::trashed),
  };
};

template <>
struct RecordSpec<RemoteFileInfo> {
  static constexpr std::string_view name = "RemoteFileInfo";
  static constexpr auto fields = std::tuple{
      field("Path", &RemoteFileInfo::Path),
      field("Name", &RemoteFileInfo::Name),
      field("Size", &RemoteFileInfo::Size),
      field("ModTime", &RemoteFileInfo::ModTime),
  };
};

template <>
struct RecordSpec<RemoteFeatures> {
  static constexpr std::string_view name = "RemoteFeatures";
  static constexpr auto fields = std::tuple{
      field("Precision", &RemoteFeatures::Precision),
      field("Hashes", &RemoteFeatures::Hashes),
  };
};

// Each takes rclone's whole standard output; only white space may follow the
// JSON value. The error is the JSON reader's text, with line and column.
Result<RemoteSpaceInfo> parse_remote_space_info(std::string_view output);
Result<std::vector<RemoteFileInfo>> parse_remote_file_list(std::string_view output);
Result<RcloneConfigDump> parse_rclone_config_dump(std::string_view output);
Result<RemoteFeatures> parse_remote_features(std::string_view output);

}  // namespace vk
