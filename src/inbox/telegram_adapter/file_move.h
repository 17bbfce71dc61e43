// Moving a file to a name where nothing may be replaced, on whatever file
// system it lies: the atomic no-replace rename where the system has it, a
// hard link and unlink where it refuses that flag, a copy created under the
// name exclusively and synced to disk (then the source removed) across file
// systems or where links are refused, and only for what cannot be copied
// (a folder, a link) a rename once the name was seen free.
#pragma once

#include <filesystem>
#include <string>

namespace vk::telegram {

// The two calls a move starts with, each answering 0 or its errno. Tests
// stand in for the file systems that refuse them.
struct MoveCalls {
  int (*rename_noreplace)(const char* from, const char* to);
  int (*link)(const char* from, const char* to);
};
MoveCalls system_move_calls();

// Moves `source` to `target`: 0 when done, EEXIST when something stands at
// `target` (it is kept untouched), else the errno of the road that failed,
// which leaves the source where it was and nothing at `target`.
int move_to_free_name(const std::string& source, const std::filesystem::path& target,
                      const MoveCalls& calls = system_move_calls());

}  // namespace vk::telegram
