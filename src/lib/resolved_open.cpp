#include "lib/resolved_open.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace vk {

namespace fs = std::filesystem;

OwnedFd& OwnedFd::operator=(OwnedFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

OwnedFd::~OwnedFd() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

// The names after the root; none when the path is relative or holds a
// name that would step anywhere but down.
std::expected<std::vector<std::string>, int> names_below_root(const fs::path& path) {
  if (!path.is_absolute() || path.native().find('\0') != std::string::npos)
    return std::unexpected(EINVAL);
  std::vector<std::string> names;
  for (const fs::path& part : path.relative_path()) {
    const std::string& name = part.native();
    if (name.empty()) continue;  // a trailing separator
    if (name == "." || name == "..") return std::unexpected(EINVAL);
    names.push_back(name);
  }
  return names;
}

// A link where a folder should be reads as ENOTDIR to an open that asks for
// a folder: told as the link it is.
int link_or(int dir, const std::string& name, int err) {
  struct stat st {};
  if (err == ENOTDIR && ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISLNK(st.st_mode))
    return ELOOP;
  return err;
}

}  // namespace

std::expected<OwnedFd, int> open_without_links(const fs::path& resolved, int flags) {
  auto names = names_below_root(resolved);
  if (!names) return std::unexpected(names.error());
  const int last_flags = flags | O_NOFOLLOW | O_CLOEXEC;
  if (names->empty()) {
    const int fd = ::open("/", last_flags);
    if (fd < 0) return std::unexpected(errno);
    return OwnedFd(fd);
  }
  OwnedFd folder(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0) return std::unexpected(errno);
  for (std::size_t i = 0; i < names->size(); ++i) {
    const std::string& name = (*names)[i];
    const bool last = i + 1 == names->size();
    const int fd = ::openat(folder.get(), name.c_str(),
                            last ? last_flags : O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      const int err = errno;
      return std::unexpected(last && !(flags & O_DIRECTORY) ? err
                                                            : link_or(folder.get(), name, err));
    }
    folder = OwnedFd(fd);
  }
  // O_PATH with O_NOFOLLOW opens a link itself rather than failing.
  struct stat st {};
  if ((flags & O_PATH) && ::fstat(folder.get(), &st) == 0 && S_ISLNK(st.st_mode))
    return std::unexpected(ELOOP);
  return folder;
}

std::expected<HeldEntry, int> hold_entry(const fs::path& entry) {
  fs::path bare = entry;
  if (!bare.has_filename() && bare.has_relative_path()) bare = bare.parent_path();  // "a/b/"
  const std::string name = bare.filename().native();
  if (name.empty() || name == "." || name == "..") return std::unexpected(EINVAL);
  auto folder = open_without_links(bare.parent_path(), O_PATH | O_DIRECTORY);
  if (!folder) return std::unexpected(folder.error());
  return HeldEntry{std::move(*folder), name};
}

}  // namespace vk
