// Moving a file to a name where nothing may be replaced, on whatever file
// system it lies: the no-replace rename (lib/no_replace.h), a copy created
// under the name exclusively and synced to disk (then the source removed)
// across file systems or where neither that rename nor a link works, and
// only for what cannot be copied (a folder, a link) a rename once the name
// was seen free.
#pragma once

#include <filesystem>
#include <string>

#include "lib/no_replace.h"

namespace vk::telegram {

// Moves `source` to `target`: 0 when done, EEXIST when something stands at
// `target` (it is kept untouched), else the errno of the road that failed,
// which leaves the source where it was and nothing at `target`.
int move_to_free_name(const std::string& source, const std::filesystem::path& target,
                      const NoReplaceCalls& calls = system_no_replace_calls());

}  // namespace vk::telegram
