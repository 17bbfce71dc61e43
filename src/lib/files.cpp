/*
 * Wraps the POSIX file calls for whole-file reads, atomic writes and questions about paths, with
 * failures given as the system's error text. A write goes to a temporary file beside the target,
 * is synced, renamed over the target, and then the folder is synced. The path checks differ mainly
 * in whether they follow links, so they are not interchangeable. Nothing is remembered between
 * calls except each thread's random generator.
 */
#include "lib/files.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>
#include <random>
#include <system_error>

#include "lib/path_text.h"

namespace vk {
namespace {

// Six letters and digits for a temporary name, as mkstemp would pick them.
std::string random_suffix() {
  static constexpr char kAlphabet[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  thread_local std::mt19937_64 generator{std::random_device{}()};
  // The bound is inclusive and sizeof counts the closing NUL: 62 characters make a size of 63, so
  // the last index is 61.
  std::uniform_int_distribution<std::size_t> pick(0, sizeof kAlphabet - 2);
  std::string out(6, '0');
  for (char& c : out) c = kAlphabet[pick(generator)];
  return out;
}

// A new file of ours beside `name` in `folder`, open for writing.
Result<int> create_temporary(int folder, const std::string& beside, mode_t mode, std::string& name) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    name = beside + ".tmp-" + random_suffix();
    // O_EXCL makes the call fail on a name that exists, even as a link, so no other file is ever
    // opened; only that failure is tried again with a new name.
    const int fd =
        ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) return fd;
    if (errno != EEXIST) return fail(os_error(errno));
  }
  return fail(os_error(EEXIST));
}

// Puts a rename in the folder on disk. Failures are not reported, because the file itself is
// already in place by then.
void sync_folder(const std::filesystem::path& folder) {
  // The parent of a bare name such as "notes.txt" is empty, which open would refuse.
  const std::filesystem::path dir = folder.empty() ? std::filesystem::path(".") : folder;
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

std::string os_error(int err) { return std::system_category().message(err); }

Result<std::string> read_all(int fd, std::size_t max_bytes) {
  std::string content;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(os_error(errno));
    if (n == 0) return content;
    content.append(buffer, static_cast<std::size_t>(n));
    // Checked after each block, so exactly max_bytes is still accepted and the buffer can pass the
    // limit by at most one block of 16384 bytes.
    if (content.size() > max_bytes) return fail(fmt::format("más de {} bytes", max_bytes));
  }
}

// The path need not exist: links are resolved in the part that does, and the rest is normalised as
// text.
std::optional<std::filesystem::path> resolved_path(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path out = std::filesystem::weakly_canonical(path, ec);
  if (ec) return std::nullopt;
  return out;
}

bool metadata_readable(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

// Not the opposite of metadata_readable: a link whose target is missing is still there, and a
// refused permission does not count as gone. ENOTDIR means that a parent has become something
// other than a folder.
bool path_is_gone(const std::filesystem::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

bool is_folder(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::optional<std::filesystem::path> resolved_folder_below_root(std::string_view path) {
  // A NUL would end the path early in the system calls, so a different path than the one given
  // would be looked at.
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string_view::npos)
    return std::nullopt;
  auto folder = resolved_path(std::filesystem::path(path));
  // Only the root contains "/", so this refuses "/" itself and whatever resolves to it, such as
  // "/tmp/..".
  if (!folder || path_within("/", *folder)) return std::nullopt;
  return folder;
}

SyncPathKind sync_path_kind(const std::filesystem::path& folder,
                            const std::filesystem::path& path) {
  // "a/link/" would make lstat follow the link: the path is taken without
  // trailing separators.
  std::string_view text = path.native();
  while (text.size() > 1 && text.back() == '/') text.remove_suffix(1);
  const std::string bare(text);
  const bool is_folder_itself =
      !folder.empty() && path_within(bare, folder) && path_within(folder, bare);

  struct stat info {};
  // The folder itself may be a link and is followed; anything else is looked at as it stands, so a
  // link there is Other.
  const int rc = is_folder_itself ? ::stat(bare.c_str(), &info) : ::lstat(bare.c_str(), &info);
  if (rc != 0) return SyncPathKind::Missing;
  if (!S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode)) return SyncPathKind::Other;
  if (!folder.empty() && !is_folder_itself && path_within(bare, folder)) {
    // lstat leaves only the last name unfollowed, so an earlier link could still lead outside.
    // With /s/out linking to /etc, the parent of /s/out/hosts resolves to /etc, which is not
    // within /s.
    const auto parent = resolved_path(std::filesystem::path(bare).parent_path());
    const auto root = resolved_path(folder);
    if (!parent || !root || !path_within(*parent, *root)) return SyncPathKind::Other;
  }
  return S_ISDIR(info.st_mode) ? SyncPathKind::Folder : SyncPathKind::File;
}

bool reached_without_links(const std::filesystem::path& top, const std::filesystem::path& path) {
  if (!path_within(path, top, true)) return false;
  // For top /s and path /s/a/b this is "a/b", so /s/a and then /s/a/b are looked at; top itself is
  // not checked. A path equal to top gives ".", which the loop skips.
  const std::filesystem::path rest =
      path.lexically_normal().lexically_relative(top.lexically_normal());
  std::filesystem::path step = top;
  for (auto name = rest.begin(); name != rest.end(); ++name) {
    if (name->empty() || *name == ".") continue;
    step /= *name;
    struct stat info {};
    if (::lstat(step.c_str(), &info) != 0 || S_ISLNK(info.st_mode)) return false;
    if (std::next(name) != rest.end() && !S_ISDIR(info.st_mode)) return false;
  }
  return true;
}

Result<std::string> read_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(os_error(errno));
  auto content = read_all(fd);
  ::close(fd);
  return content;
}

Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(os_error(errno));
    // No progress on bytes that remain would loop forever, so it counts as an error.
    if (n == 0) return fail(os_error(EIO));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// On success the temporary file is left, complete and synced, for the caller to rename or remove;
// on failure it is already deleted.
Result<std::string> write_temporary_at(int folder, const std::string& name,
                                       std::string_view content, mode_t mode, ModeRule rule) {
  std::string temp;
  // An exact mode is set on the open file, so the content is never readable
  // by more than its owner before it has the mode asked for.
  auto fd = create_temporary(folder, name, rule == ModeRule::Exact ? 0600 : mode, temp);
  if (!fd) return fail(fd.error());
  Result<void> done;
  if (rule == ModeRule::Exact && ::fchmod(*fd, mode) != 0) done = fail(os_error(errno));
  if (done) done = write_all(*fd, content);
  if (done && ::fsync(*fd) != 0) done = fail(os_error(errno));
  // Closing can report a late write error; an earlier error is kept, as it is nearer to the cause.
  if (::close(*fd) != 0 && done) done = fail(os_error(errno));
  if (!done) {
    ::unlinkat(folder, temp.c_str(), 0);
    return fail(done.error());
  }
  return temp;
}

// The temporary file lies in the target's folder, so the rename stays in one file system and a
// reader sees the old or the new content whole. If the path is a link, the link itself is
// replaced, not its target.
Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view content,
                               mode_t mode, ModeRule rule) {
  auto temp = write_temporary_at(AT_FDCWD, path.string(), content, mode, rule);
  if (!temp) return fail(temp.error());
  if (::rename(temp->c_str(), path.c_str()) != 0) {
    // Kept because the unlink may change errno.
    const int err = errno;
    ::unlink(temp->c_str());
    return fail(os_error(err));
  }
  sync_folder(path.parent_path());
  return {};
}

std::vector<std::filesystem::path> case_variants(const std::filesystem::path& path,
                                                 const std::filesystem::path& top) {
  const std::vector<std::string> names = path_names(path);
  const std::vector<std::string> top_names = path_names(top);
  if (!names_within(names, top_names, true)) return {};
  std::vector<std::filesystem::path> level{top};
  // Goes down one name at a time, keeping every folder that matches without regard to case. For
  // /s/Docs/a.txt below /s, the first round may keep /s/docs and /s/Docs, and the second looks for
  // a.txt in both.
  for (std::size_t i = top_names.size(); i < names.size() && !level.empty(); ++i) {
    const std::string wanted = unicode_lower(names[i]);
    const bool last = i + 1 == names.size();
    std::vector<std::filesystem::path> next;
    for (const auto& folder : level) {
      std::error_code error;
      // A folder that cannot be read ends its own listing only; matches found so far stay.
      for (std::filesystem::directory_iterator entry(folder, error), end; !error && entry != end;
           entry.increment(error)) {
        if (unicode_lower(entry->path().filename().native()) != wanted) continue;
        std::error_code unreadable;
        // Links are not followed, so they count neither as a folder on the way nor as a file at
        // the end.
        const auto status = entry->symlink_status(unreadable);
        if (unreadable) continue;
        if (last ? std::filesystem::is_regular_file(status) : std::filesystem::is_directory(status))
          next.push_back(entry->path());
      }
    }
    level = std::move(next);
  }
  // The exact spelling asked for is no variant of itself.
  std::erase_if(level,
                [&](const std::filesystem::path& found) { return path_names(found) == names; });
  return level;
}

}  // namespace vk
