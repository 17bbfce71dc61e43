#include "inbox/telegram_adapter/file_move.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace vk::telegram {

namespace {

// What the copy road answers for a source it cannot copy.
constexpr int kNotCopyable = -1;

int errno_of(int result) { return result == 0 ? 0 : errno; }

// Closes `fd`; the first failure of `err` and the close is kept.
int closed(int fd, int err) {
  const int c = errno_of(::close(fd));
  return err != 0 ? err : c;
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
  int err = copy_to_new_file(in, st, target);
  const bool copied = err == 0;
  err = closed(in, err);
  if (err == 0) err = errno_of(::unlink(source.c_str()));
  // A copy whose source stays is no move.
  if (err != 0 && copied) ::unlink(target.c_str());
  return err;
}

}  // namespace

int move_to_free_name(const std::string& source, const std::filesystem::path& target,
                      const NoReplaceCalls& calls) {
  const NoReplaceRename renamed = rename_without_replacing(source, target, calls);
  if (!renamed.needs_copy) return renamed.error;
  // Another file system, or one without links.
  const int err = copy_then_remove(source, target);
  if (err != kNotCopyable) return err;
  // A folder or a link where neither works: the one road that could replace
  // something appearing at the name between the look and the rename.
  struct stat st {};
  if (::lstat(target.c_str(), &st) == 0) return EEXIST;
  if (errno != ENOENT) return errno;
  return errno_of(::rename(source.c_str(), target.c_str()));
}

}  // namespace vk::telegram
