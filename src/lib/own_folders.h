// The folders that hold the program's own files: the data folder (the
// database, rclone's configuration and the key that opens it) and the web
// view's storage and cache. No rule ever syncs them, though a rule may hold
// them (a rule on the home folder does); the data folder's inbox, where
// received files wait to be filed, is the one folder inside them that rules
// do sync.
//
// Nothing is cached: `OwnFolders::current` reads the environment again.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vk {

// The user's home: $HOME as it is set, else the password database's home,
// else "/".
std::filesystem::path user_home();

// The user's cache and data folders as GLib's g_get_user_cache_dir() and
// g_get_user_data_dir() give them: $XDG_CACHE_HOME (else $HOME/.cache) and
// $XDG_DATA_HOME (else $HOME/.local/share), a variable counting when it is
// set and not empty; without HOME, the password database's home.
std::filesystem::path user_cache_dir();
std::filesystem::path user_data_dir();

// The web view's own folders: "com.veltrimak.app" in each of the two above.
std::filesystem::path web_view_data_dir();
std::filesystem::path web_view_cache_dir();

struct OwnFolder {
  std::filesystem::path path;
  std::optional<std::filesystem::path> kept;  // inside `path`, synced all the same
};

class OwnFolders {
 public:
  // The data folder (less its inbox) and the web view's two folders, as the
  // environment names them now, with their links resolved.
  static OwnFolders current();
  // Folders whose links are already resolved.
  explicit OwnFolders(std::vector<OwnFolder> folders);

  // `resolved` (a path whose links are resolved) is an own folder or lies
  // in one, and not in its kept folder. Compared name by name.
  bool holds(const std::filesystem::path& resolved) const;

  // The kept folder inside the own folder `resolved`, if it has one.
  std::optional<std::filesystem::path> kept_in(const std::filesystem::path& resolved) const;

  const std::vector<OwnFolder>& folders() const { return folders_; }

 private:
  friend class OwnFoldersInTree;
  // Each folder taken apart into its names once.
  struct Parsed {
    std::vector<std::string> path;
    std::optional<std::vector<std::string>> kept;
  };
  bool holds_names(const std::vector<std::string>& names) const;
  std::optional<std::vector<std::string>> kept_in_names(
      const std::vector<std::string>& names) const;

  std::vector<OwnFolder> folders_;
  std::vector<Parsed> parsed_;
};

// The same answers for the paths of one tree written under its top folder
// as given (the top may be a link, or lie under one): a path found below the
// top without following a link resolves to the top's resolved form and the
// rest of the path, so no path needs a look at the disk.
class OwnFoldersInTree {
 public:
  OwnFoldersInTree(OwnFolders own, const std::filesystem::path& top);

  // `path` is the top or lies below it.
  bool holds(const std::filesystem::path& path) const;
  // The kept folder inside the own folder `path`, written under the top.
  std::optional<std::filesystem::path> kept_in(const std::filesystem::path& path) const;

 private:
  std::vector<std::string> resolved(const std::filesystem::path& path) const;

  OwnFolders own_;
  std::vector<std::string> top_;
  std::vector<std::string> resolved_top_;
};

}  // namespace vk
