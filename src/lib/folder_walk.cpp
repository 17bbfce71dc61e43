/*
 * Walks a folder tree depth first and hands the regular files found to a callback in groups, so a
 * large tree is never held as one list. The walk alternates between two steps: one decides whether
 * a folder may be entered, the other lists it and collects its files in a shared group. A stop
 * request is checked at each entry. The sendable variants build on that walk, adding the watch
 * filter, a fresh look at each file, and its relative path, size and time.
 */
#include "lib/folder_walk.h"

#include <dirent.h>
#include <sys/stat.h>

#include <set>
#include <utility>

#include "lib/own_folders.h"

namespace vk {
namespace {

namespace fs = std::filesystem;

using DirId = std::pair<dev_t, ino_t>;

// Links below the walked folder are not followed: what they point at may
// lie anywhere on the disk. The program's own folders are not entered, but
// a kept folder inside one (the inbox) is.
struct Walk {
  const FolderNameTest& enter_name;
  const FoundFiles& found;
  std::size_t group_size;
  std::stop_token stop;
  OwnFoldersInTree own;
  // The folders on the way down, so that a folder mounted again below
  // itself is not walked round and round.
  std::set<DirId> ancestors;
  std::vector<fs::path> group;

  void add(fs::path file) {
    group.push_back(std::move(file));
    if (group.size() >= group_size) flush();
  }
  void flush() {
    // The exchange leaves `group` empty for the next files; an empty group is never handed over.
    if (!group.empty()) found(std::exchange(group, {}));
  }

  void into(const fs::path& folder) {
    DIR* listing = ::opendir(folder.c_str());
    if (listing == nullptr) return;
    while (const dirent* entry = ::readdir(listing)) {
      if (stop.stop_requested()) break;
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      fs::path child = folder / name;
      if (entry->d_type == DT_REG) {
        add(std::move(child));
        continue;
      }
      if (entry->d_type == DT_LNK) continue;
      struct stat info {};
      // Reached for folders and for file systems that report no entry type (DT_UNKNOWN); `lstat`
      // keeps a link from passing as its target.
      if (::lstat(child.c_str(), &info) != 0) continue;
      if (S_ISREG(info.st_mode)) {
        add(std::move(child));
      } else if (S_ISDIR(info.st_mode) && enter_name(name)) {
        enter(child, info);
      }
    }
    ::closedir(listing);
  }

  void enter(const fs::path& folder, const struct stat& info) {
    if (own.holds(folder)) {
      // The kept folder goes through `enter` again, without asking `enter_name`.
      if (auto kept = own.kept_in(folder)) enter_kept(*kept);
      return;
    }
    const DirId id{info.st_dev, info.st_ino};
    if (!ancestors.insert(id).second) return;
    into(folder);
    // Only folders still open above count as a loop, so one folder mounted at two sibling places
    // is walked at both.
    ancestors.erase(id);
  }

  void enter_kept(const fs::path& kept) {
    struct stat info {};
    if (::lstat(kept.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) enter(kept, info);
  }
};

}  // namespace

void walk_regular_files(const fs::path& folder, const FolderNameTest& enter,
                        const FoundFiles& found, std::size_t group_size, std::stop_token stop) {
  // The walked folder itself may be a link, and is followed.
  Walk walk{enter,
            found,
            group_size == 0 ? 1 : group_size,
            std::move(stop),
            OwnFoldersInTree(OwnFolders::current(), folder),
            {},
            {}};
  struct stat info {};
  if (::stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) walk.enter(folder, info);
  // Hands over the last, partly filled group, also after a stop request.
  walk.flush();
}

void walk_sendable_files(const fs::path& folder, const WatchFilter& filter,
                         const std::function<void(std::vector<SendableFile>)>& found,
                         std::stop_token stop) {
  const std::string top = folder.native();
  const FolderNameTest every_folder = [](std::string_view) { return true; };
  const std::size_t group_size = 64;
  walk_regular_files(
      folder, every_folder,
      [&](std::vector<fs::path> group) {
        std::vector<SendableFile> files;
        for (fs::path& path : group) {
          if (is_filtered(filter, path)) continue;
          struct stat info {};
          // Gone since it was listed: nothing to send.
          if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
          // With `top` "/a", the path "/a/b/c.txt" leaves "/b/c.txt", and dropping the slash gives
          // "b/c.txt".
          std::string relative = path.native().substr(top.size());
          while (relative.starts_with('/')) relative.erase(0, 1);
          // The time is in nanoseconds, widened to 64 bits before multiplying: 2 s and 5 ns give
          // 2000000005.
          files.push_back(SendableFile{
              std::move(path), std::move(relative), static_cast<std::uint64_t>(info.st_size),
              std::int64_t{info.st_mtim.tv_sec} * 1'000'000'000 + info.st_mtim.tv_nsec});
        }
        if (!files.empty()) found(std::move(files));
      },
      group_size, std::move(stop));
}

// Runs to the end on the caller's thread, as the default stop token can't request a stop.
std::vector<SendableFile> sendable_files(const fs::path& folder, const WatchFilter& filter) {
  std::vector<SendableFile> files;
  walk_sendable_files(folder, filter, [&](std::vector<SendableFile> group) {
    for (SendableFile& file : group) files.push_back(std::move(file));
  });
  return files;
}

}  // namespace vk
