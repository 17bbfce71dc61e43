#include "lib/folder_identity.h"

#include <sys/stat.h>

namespace vk {

Result<FolderIdentity> folder_identity(const std::filesystem::path& folder) {
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return fail("no folder");
  std::error_code ignored;
  return FolderIdentity{std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino),
                        std::filesystem::canonical(folder, ignored).native()};
}

Result<FolderIdentity> read_folder_identity(std::string_view text) {
  const auto bar = text.find('|');
  if (bar == std::string_view::npos) return fail("bad");
  return FolderIdentity{std::string(text.substr(0, bar)), std::string(text.substr(bar + 1))};
}

}  // namespace vk
