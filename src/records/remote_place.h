// Where a remote's files finally lie: the storage it stands for once every
// remote that wraps another (an alias, an encryption or chunking layer, a
// union or a combination of remotes) is followed to the end, and the folder
// there that is the remote's root. Two remotes that reach one storage give
// the same storage text. The rclone driver reads these from rclone's
// configuration; the judge of rules whose cloud folders meet compares them.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace vk {

// The local file system, which `local` remotes and folders named by a path
// reach.
inline constexpr std::string_view kLocalStorage = "\x1flocal";

struct PlaceRoot {
  std::string storage;
  // The root's folder names in that storage as written (for the local file
  // system, its absolute path's names).
  std::vector<std::string> folder;
  // The names below the remote's root that lead to this root (a combined
  // remote's folder for one upstream): the remote's paths elsewhere never
  // reach it.
  std::vector<std::string> through;
  // rclone's local file system itself: a path that does not start at '/'
  // starts at the working folder (and counts from the root as well).
  bool working_folder = false;
};

// The roots of each remote of the configuration, by remote name.
using RemotePlaces = std::map<std::string, std::vector<PlaceRoot>>;

// The roots of `remote`: those of `places`, else the remote as a storage of
// its own (what every remote counts as when the configuration is not known).
std::vector<PlaceRoot> remote_roots(const RemotePlaces& places, const std::string& remote);

// What lies at `path` below a remote whose root is `roots`, resolved
// lexically: each root the path reaches, moved down the path; for a path
// that stops above a root's `through`, that root with the rest of `through`
// left. A path that climbs above the remote's root (a ".." too many) counts
// as the whole of each root's storage.
std::vector<PlaceRoot> roots_at(const std::vector<PlaceRoot>& roots, std::string_view path);

}  // namespace vk
