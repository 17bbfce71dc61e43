// The file explorer's per-user state: what one user's explorer message shows
// and which files the user marked. Kept in memory only, one per user.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace vk::telegram {

struct ExplorerEntry {
  std::string name;  // the item's file name as UTF-8, invalid bytes replaced
  std::filesystem::path path;
  bool is_dir = false;  // the item itself: a link to a folder is no folder
};

struct ExplorerRoot {
  std::string id;  // "inbox", or the rule's id
  std::string label;
  std::filesystem::path path;
  bool is_inbox = false;
};

struct ExplorerSession {
  std::filesystem::path current_path;  // empty while the selector is shown
  std::vector<std::filesystem::path> selected;  // in marking order, across folders
  std::vector<ExplorerEntry> entries;  // the listing of current_path, display order
  std::vector<ExplorerRoot> roots;  // fixed for the session's life
  std::size_t page = 0;  // not bounded: drawing shows the last page beyond it
  bool showing_roots = true;
};

}  // namespace vk::telegram
