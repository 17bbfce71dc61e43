#include "inbox/telegram_adapter/file_move.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "lib/files.h"

namespace vk::telegram {

namespace {

// What the copy road answers for a source it cannot copy.
constexpr int kNotCopyable = -1;
constexpr std::size_t kCopyBuffer = 1 << 20;

int errno_of(int result) { return result == 0 ? 0 : errno; }

// Closes `fd`; the first failure of `err` and the close is kept.
int closed(int fd, int err) {
  const int c = errno_of(::close(fd));
  return err != 0 ? err : c;
}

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

// A copy of a regular file at `target`, created there only where nothing
// stands, then the source removed; kNotCopyable for anything else.
int copy_then_remove(const std::string& source, const std::filesystem::path& target) {
  // Not blocking on a FIFO, not following a link: neither is copied.
  const int in = ::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (in < 0) return errno == ELOOP ? kNotCopyable : errno;
  struct stat st {};
  if (::fstat(in, &st) != 0) return closed(in, errno);
  if (!S_ISREG(st.st_mode)) {
    ::close(in);
    return kNotCopyable;
  }
  const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                         st.st_mode & 07777);
  if (out < 0) return closed(in, errno);
  int err = copy_contents(in, out, st);
  err = closed(out, err);
  err = closed(in, err);
  if (err == 0) err = errno_of(::unlink(source.c_str()));
  // A copy that is not whole, or whose source stays, is no move.
  if (err != 0) ::unlink(target.c_str());
  return err;
}

int system_rename_noreplace(const char* from, const char* to) {
  return errno_of(::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE));
}

int system_link(const char* from, const char* to) { return errno_of(::link(from, to)); }

}  // namespace

MoveCalls system_move_calls() { return {system_rename_noreplace, system_link}; }

int move_to_free_name(const std::string& source, const std::filesystem::path& target,
                      const MoveCalls& calls) {
  int err = calls.rename_noreplace(source.c_str(), target.c_str());
  if (err == 0 || err == EEXIST) return err;
  if (err == EINVAL || err == ENOSYS) {
    // The file system refuses the flag: a hard link never replaces either.
    err = calls.link(source.c_str(), target.c_str());
    if (err == 0) {
      err = errno_of(::unlink(source.c_str()));
      if (err != 0) ::unlink(target.c_str());
      return err;
    }
    if (err == EEXIST) return err;
  } else if (err != EXDEV) {
    return err;
  }
  // Another file system, or one without links.
  err = copy_then_remove(source, target);
  if (err != kNotCopyable) return err;
  // A folder or a link where neither works: the one road that could replace
  // something appearing at the name between the look and the rename.
  struct stat st {};
  if (::lstat(target.c_str(), &st) == 0) return EEXIST;
  if (errno != ENOENT) return errno;
  return errno_of(::rename(source.c_str(), target.c_str()));
}

}  // namespace vk::telegram
