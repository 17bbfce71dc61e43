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

// The folder `name` inside `folder`, opened without following a link and
// told by what was opened (a link, another kind of entry, a folder), so a
// swap between two looks cannot mislead it; made first where `make` and it
// is missing (one made by another meanwhile is opened as well, as what it is).
std::expected<OwnedFd, int> folder_below(int folder, const std::string& name, bool make) {
  constexpr int kFlags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::openat(folder, name.c_str(), kFlags);
  if (fd < 0 && errno == ENOENT && make) {
    if (::mkdirat(folder, name.c_str(), 0777) != 0 && errno != EEXIST)
      return std::unexpected(errno);
    fd = ::openat(folder, name.c_str(), kFlags);
  }
  if (fd < 0) return std::unexpected(errno);
  OwnedFd opened(fd);
  struct stat st {};
  if (::fstat(opened.get(), &st) != 0) return std::unexpected(errno);
  if (S_ISLNK(st.st_mode)) return std::unexpected(ELOOP);
  if (!S_ISDIR(st.st_mode)) return std::unexpected(ENOTDIR);
  return opened;
}

// The folder of the first `count` names, from the root, made where `make`.
std::expected<OwnedFd, int> walk(const std::vector<std::string>& names, std::size_t count,
                                 bool make) {
  OwnedFd folder(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0) return std::unexpected(errno);
  for (std::size_t i = 0; i < count; ++i) {
    auto below = folder_below(folder.get(), names[i], make);
    if (!below) return std::unexpected(below.error());
    folder = std::move(*below);
  }
  return folder;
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
  if (flags & O_DIRECTORY) {
    // Every name a folder: opened as the walk opens them, then the last one
    // again as asked.
    auto folder = walk(*names, names->size(), false);
    if (!folder || (flags & O_PATH)) return folder;
    const int fd = ::openat(folder->get(), ".", last_flags);
    if (fd < 0) return std::unexpected(errno);
    return OwnedFd(fd);
  }
  auto folder = walk(*names, names->size() - 1, false);
  if (!folder) return std::unexpected(folder.error());
  const int fd = ::openat(folder->get(), names->back().c_str(), last_flags);
  if (fd < 0) return std::unexpected(errno);
  OwnedFd opened(fd);
  // O_PATH with O_NOFOLLOW opens a link itself rather than failing.
  struct stat st {};
  if ((flags & O_PATH) && ::fstat(opened.get(), &st) == 0 && S_ISLNK(st.st_mode))
    return std::unexpected(ELOOP);
  return opened;
}

std::expected<OwnedFd, int> make_folder_without_links(const fs::path& resolved) {
  auto names = names_below_root(resolved);
  if (!names) return std::unexpected(names.error());
  return walk(*names, names->size(), true);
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
