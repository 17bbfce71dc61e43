// Opening a path at the place where it was judged. A check made on a path's
// resolved form says nothing about what a later open by that text reaches
// once a folder on the way has been swapped for a link; opening the resolved
// form one name at a time, following no link, reaches that place or fails.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <utility>

namespace vk {

// An open descriptor, closed by its owner.
class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(OwnedFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  OwnedFd& operator=(OwnedFd&& other) noexcept;
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd();

  int get() const { return fd_; }
  // The descriptor, no longer closed here.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

// Opens `resolved` (named from the root, its links already resolved, as
// `resolved_path` gives it) from the root one name at a time without
// following a link: the object opened is the one at that place now. A name
// on the way that is a link now fails with ELOOP, as does a last name that
// is one; each folder is told by what was opened, so a link swapped in and
// out between two looks is never taken for a missing name. `flags` are those of the last step (O_NOFOLLOW and O_CLOEXEC are
// added); a folder on the way is opened only to look inside it. The
// descriptor, or the errno of the step that failed (EINVAL for a relative
// path or a "." or ".." name).
std::expected<OwnedFd, int> open_without_links(const std::filesystem::path& resolved, int flags);

// The folder `resolved` (as for `open_without_links`) opened with O_PATH,
// each of its names that is missing made on the way (as `mkdir -p` would,
// mode 0777 less the umask) inside the folder opened before it, so what is
// made lies where the path was judged. A link on the way, standing there
// before or put there meanwhile, fails with ELOOP; a name that is no folder
// with ENOTDIR; else the errno of the step that failed.
std::expected<OwnedFd, int> make_folder_without_links(const std::filesystem::path& resolved);

// The folder that holds `entry`, opened as `open_without_links` opens it
// (`entry`'s folder part resolved already), and the entry's last name, which
// is not looked at: the caller acts on it relative to the folder
// (`fstatat`, `openat`, `unlinkat`), so what it acts on lies in the folder
// it judged. EINVAL for an entry without a last name.
struct HeldEntry {
  OwnedFd folder;
  std::string name;
};
std::expected<HeldEntry, int> hold_entry(const std::filesystem::path& entry);

}  // namespace vk
