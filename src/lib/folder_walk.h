// Walking a synced folder for what lies in it: the regular files below it,
// reached without following a link (the folder itself may be one), with the
// program's own folders left out (their kept inbox is walked). The file
// index walks this way, and so does a folder copy choosing what it sends.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "lib/watch_filter.h"

namespace vk {

// Which folders below the top a walk enters, by name.
using FolderNameTest = std::function<bool(std::string_view name)>;
// Handed the files found, in groups, so that work on them can start long
// before a large walk ends.
using FoundFiles = std::function<void(std::vector<std::filesystem::path>)>;

// Every regular file below `folder`, depth first in directory order, in
// groups of at most `group_size`. FIFOs, sockets, devices and links are no
// files; a folder mounted again below itself is walked once. A walk whose
// `stop` is signalled ends at the next entry.
void walk_regular_files(const std::filesystem::path& folder, const FolderNameTest& enter,
                        const FoundFiles& found, std::size_t group_size = 64,
                        std::stop_token stop = {});

struct SendableFile {
  std::filesystem::path path;
  std::string relative;  // below the folder, '/'-separated, the names' own bytes
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;  // its modification time when the walk found it
};

// What a copy of `folder` may send: every regular file below it (every
// folder entered) that `filter` does not drop, judged by its absolute path
// as a watcher would judge a change of it.
std::vector<SendableFile> sendable_files(const std::filesystem::path& folder,
                                         const WatchFilter& filter);

// The same files handed to `found` in groups as the walk finds them, so
// that work on them (indexing) can start early; a signalled `stop` ends the
// walk.
void walk_sendable_files(const std::filesystem::path& folder, const WatchFilter& filter,
                         const std::function<void(std::vector<SendableFile>)>& found,
                         std::stop_token stop = {});

}  // namespace vk
