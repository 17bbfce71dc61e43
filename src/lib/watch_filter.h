// The watch filter: which changed paths a rule leaves alone (system clutter,
// editors' lock files, its preset, its own exclusions). The watchers ask it
// of every change, and folder copies of every file they send, so that a rule
// sends the same files whichever road they take.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace vk {

struct WatchFilter {
  std::string filter_preset;  // "office", "student", "developer", "photography"; else none
  std::vector<std::string> custom_excludes;
};

// True when a change of `path` is to be ignored. Reads the file's metadata
// only for the presets that look at regular files.
bool is_filtered(const WatchFilter& filter, const std::filesystem::path& path);

// True when the filter drops every path below `folder` whatever its name:
// one of its tests of the whole path (the preset's folder names, a custom
// pattern) already matches the folder's own path.
bool filters_everything_below(const WatchFilter& filter, const std::filesystem::path& folder);

}  // namespace vk
