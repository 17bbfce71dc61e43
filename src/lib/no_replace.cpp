#include "lib/no_replace.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "lib/files.h"

namespace vk {
namespace {

constexpr std::size_t kCopyBuffer = 1 << 20;

int errno_of(int result) { return result == 0 ? 0 : errno; }

// The bytes of the open `in` into the open `out`, stamped with the source's
// times, then flushed to disk.
int copy_contents(int in, int out, const struct stat& st) {
  std::vector<char> buffer(kCopyBuffer);
  while (true) {
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) break;
    if (auto written = write_all(out, std::string_view(buffer.data(), static_cast<std::size_t>(n)));
        !written)
      return errno != 0 ? errno : EIO;
  }
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  (void)::futimens(out, times);  // a file system without times still gets the file
  return errno_of(::fsync(out));
}

int system_rename_noreplace(int from_folder, const char* from, int to_folder, const char* to) {
  return errno_of(::renameat2(from_folder, from, to_folder, to, RENAME_NOREPLACE));
}

// A link at `from` is linked as the link, never followed.
int system_link(int from_folder, const char* from, int to_folder, const char* to) {
  return errno_of(::linkat(from_folder, from, to_folder, to, 0));
}

bool is_real_folder(int folder, const std::string& name) {
  struct stat st {};
  return ::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

NoReplaceCalls system_no_replace_calls() { return {system_rename_noreplace, system_link}; }

NoReplaceRename rename_without_replacing(int from_folder, const std::string& from, int to_folder,
                                         const std::string& to, const NoReplaceCalls& calls) {
  const int err = calls.rename_noreplace(from_folder, from.c_str(), to_folder, to.c_str());
  if (err == EXDEV) return {err, true};
  if (err != EINVAL && err != ENOSYS) return {err, false};
  // The file system refuses the flag (or a folder would go inside itself):
  // a folder cannot be linked.
  if (is_real_folder(from_folder, from)) return {err, true};
  struct stat source {};
  const bool known = ::fstatat(from_folder, from.c_str(), &source, AT_SYMLINK_NOFOLLOW) == 0;
  const int linked = calls.link(from_folder, from.c_str(), to_folder, to.c_str());
  if (linked == EEXIST) return {linked, false};
  if (linked != 0) return {linked, true};
  const int removed = errno_of(::unlinkat(from_folder, from.c_str(), 0));
  // The new name is taken back only while it is still the link made here.
  if (removed != 0 && known) remove_if_still(to_folder, to, source);
  return {removed, false};
}

int copy_to_new_file(int in, const struct stat& st, int folder, const std::string& name,
                     struct stat* made) {
  const int out =
      ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
               st.st_mode & 07777);
  if (out < 0) return errno;
  struct stat copy {};
  int err = errno_of(::fstat(out, &copy));
  if (err == 0) err = copy_contents(in, out, st);
  const int closed = errno_of(::close(out));
  if (err == 0) err = closed;
  // A copy that is not whole is no copy.
  if (err != 0) {
    if (copy.st_ino != 0) remove_if_still(folder, name, copy);
    return err;
  }
  if (made != nullptr) *made = copy;
  return 0;
}

void remove_if_still(int folder, const std::string& name, const struct stat& made) {
  struct stat now {};
  if (::fstatat(folder, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
      now.st_dev == made.st_dev && now.st_ino == made.st_ino)
    ::unlinkat(folder, name.c_str(), 0);
}

}  // namespace vk
