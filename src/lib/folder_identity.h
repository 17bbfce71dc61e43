// PLACEHOLDER until the identity module lands: a folder's device and inode.
#pragma once

#include <filesystem>
#include <string>

#include "lib/result.h"

namespace vk {

struct FolderIdentity {
  std::string volume;
  std::string path;
  std::string text() const { return volume + "|" + path; }
  std::string shown() const { return volume + " " + path; }
  bool operator==(const FolderIdentity&) const = default;
};

Result<FolderIdentity> folder_identity(const std::filesystem::path& folder);
Result<FolderIdentity> read_folder_identity(std::string_view text);

}  // namespace vk
