// The explorer's steps on one marked file: judged where it resolves to now,
// then carried out within the folder opened at that place.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "inbox/telegram_adapter/explorer.h"
#include "lib/files.h"

namespace vk::telegram {

namespace fs = std::filesystem;

namespace {

// Nothing at the path any more: skipped without a word, as a vanished file is.
bool gone(int err) { return err == ENOENT || err == ENOTDIR; }

std::unexpected<std::string> left_alone(std::string_view why) { return fail(std::string(why)); }

// The last name of a marked path; none for "." or "..", which name no file.
std::optional<std::string> file_name(const fs::path& path) {
  const std::string name = path.filename().native();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return name;
}

// The folder of `entry` (whose folder part is resolved) opened where it was
// judged, with the entry's name; none when the folder is gone. A folder
// swapped for a link since the judgement is outside.
Result<std::optional<HeldEntry>> held(const fs::path& entry) {
  auto in_folder = hold_entry(entry);
  if (in_folder) return std::optional<HeldEntry>(std::move(*in_folder));
  if (in_folder.error() == ELOOP) return left_alone(kOutsideFolders);
  if (gone(in_folder.error())) return std::optional<HeldEntry>();
  return fail(os_error(in_folder.error()));
}

Result<std::optional<MarkedFile>> nothing_to_send() { return std::optional<MarkedFile>(); }

}  // namespace

Result<std::optional<MarkedFile>> open_marked_file(const AllowedFolders& allowed,
                                                   const fs::path& path) {
  if (!path.is_absolute()) return left_alone(kOutsideFolders);
  const auto real = resolved_path(path);
  if (!real) return nothing_to_send();
  if (!content_allowed(allowed, real->native())) {
    if (path_is_gone(path)) return nothing_to_send();
    return left_alone(kOutsideFolders);
  }
  auto entry = held(*real);
  if (!entry) return fail(std::move(entry.error()));
  if (!*entry) return nothing_to_send();
  const int folder = (*entry)->folder.get();
  const char* name = (*entry)->name.c_str();
  struct stat st {};
  if (::fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (gone(errno)) return nothing_to_send();
    return fail(os_error(errno));
  }
  if (S_ISDIR(st.st_mode)) return nothing_to_send();
  // Every link was resolved above: one standing here now came in since.
  if (S_ISLNK(st.st_mode)) return left_alone(kOutsideFolders);
  if (!S_ISREG(st.st_mode)) return left_alone(kNotAFile);
  OwnedFd fd(::openat(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (gone(errno)) return nothing_to_send();
    return fail(os_error(errno));
  }
  if (::fstat(fd.get(), &st) != 0) return fail(os_error(errno));
  if (!S_ISREG(st.st_mode)) return left_alone(kNotAFile);
  return MarkedFile{std::move(fd), (*entry)->name, static_cast<std::uint64_t>(st.st_size)};
}

Result<bool> delete_marked_file(const AllowedFolders& allowed, const fs::path& path) {
  const auto name = file_name(path);
  if (!path.is_absolute() || !name) return left_alone(kNotAFile);
  const auto folder = resolved_path(path.parent_path());
  if (!folder) return false;
  // The entry itself, not where a link standing there leads.
  const fs::path entry = *folder / *name;
  if (!entry_allowed(allowed, entry.native())) {
    if (path_is_gone(path)) return false;
    return left_alone(kOutsideFolders);
  }
  auto in_folder = held(entry);
  if (!in_folder) return fail(std::move(in_folder.error()));
  if (!*in_folder) return false;
  const int dir = (*in_folder)->folder.get();
  struct stat st {};
  if (::fstatat(dir, name->c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (gone(errno)) return false;
    return fail(os_error(errno));
  }
  if (S_ISDIR(st.st_mode)) return false;
  if (S_ISLNK(st.st_mode)) return left_alone(kMarkedLink);
  if (!S_ISREG(st.st_mode)) return left_alone(kNotAFile);
  // By name within the folder judged: a link swapped in for the file since
  // the look is removed as the link, never followed.
  if (::unlinkat(dir, name->c_str(), 0) != 0) {
    if (gone(errno)) return false;
    return fail(os_error(errno));
  }
  return true;
}

}  // namespace vk::telegram
