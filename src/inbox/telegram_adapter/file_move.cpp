#include "inbox/telegram_adapter/file_move.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "lib/files.h"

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

bool same_time(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// The open `in`, read whole into the copy, is still as it was when the copy
// began (`before`), and `name` in `folder` still is that file: what lets the
// copy stand for it once it is removed.
bool still_the_file_copied(int in, const struct stat& before, int folder, const std::string& name) {
  struct stat now {};
  struct stat there {};
  return ::fstat(in, &now) == 0 && now.st_size == before.st_size &&
         same_time(now.st_mtim, before.st_mtim) &&
         ::fstatat(folder, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
         there.st_dev == before.st_dev && there.st_ino == before.st_ino;
}

// A copy of a regular file at `to`, created there only where nothing stands,
// then the source removed; kNotCopyable for anything else.
int copy_then_remove(int from_folder, const std::string& from, int to_folder,
                     const std::string& to) {
  // Not blocking on a FIFO, not following a link: neither is copied.
  const int in =
      ::openat(from_folder, from.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (in < 0) return errno == ELOOP ? kNotCopyable : errno;
  struct stat st {};
  if (::fstat(in, &st) != 0) return closed(in, errno);
  if (!S_ISREG(st.st_mode)) {
    ::close(in);
    return kNotCopyable;
  }
  // Whole, synced and closed when it answers 0.
  struct stat made {};
  int err = copy_to_new_file(in, st, to_folder, to, &made);
  const bool copied = err == 0;
  if (copied && !still_the_file_copied(in, st, from_folder, from)) err = kChangedWhileCopied;
  err = closed(in, err);
  if (err == 0) err = errno_of(::unlinkat(from_folder, from.c_str(), 0));
  // A copy whose source stays is no move.
  if (err != 0 && copied) remove_if_still(to_folder, to, made);
  return err;
}

}  // namespace

int move_to_free_name(int from_folder, const std::string& from, int to_folder,
                      const std::string& to, const NoReplaceCalls& calls) {
  const NoReplaceRename renamed = rename_without_replacing(from_folder, from, to_folder, to, calls);
  if (!renamed.needs_copy) return renamed.error;
  // Another file system, or one without links.
  const int err = copy_then_remove(from_folder, from, to_folder, to);
  if (err != kNotCopyable) return err;
  // A folder where neither works: the one road that could replace something
  // appearing at the name between the look and the rename.
  struct stat st {};
  if (::fstatat(to_folder, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
  if (errno != ENOENT) return errno;
  return errno_of(::renameat(from_folder, from.c_str(), to_folder, to.c_str()));
}

std::string move_error_text(int err) {
  if (err == kChangedWhileCopied)
    return "el archivo cambió mientras se copiaba; se deja donde estaba";
  return os_error(err);
}

}  // namespace vk::telegram
