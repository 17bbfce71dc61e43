// Moving a file to a name where nothing may be replaced, on whatever file
// system it lies, between folders the caller opened where it judged them: the
// no-replace rename (lib/no_replace.h), a copy created under the name
// exclusively and synced to disk (then the source removed) across file
// systems or where neither that rename nor a link works, and only for what
// cannot be copied (a folder) a rename once the name was seen free.
#pragma once

#include <string>

#include "lib/no_replace.h"

namespace vk::telegram {

// What `move_to_free_name` answers when the source changed while it was
// being copied: the copy is dropped and the source stays.
inline constexpr int kChangedWhileCopied = -2;

// Moves the entry `from` of the open folder `from_folder` to the name `to`
// of the open folder `to_folder`: 0 when done, EEXIST when something stands
// at `to` (it is kept untouched), kChangedWhileCopied, else the errno of the
// road that failed, which leaves the source where it was and nothing at `to`.
// A copy removes the source only once it is whole and closed, and only when
// the name still holds the file copied, unchanged.
int move_to_free_name(int from_folder, const std::string& from, int to_folder,
                      const std::string& to,
                      const NoReplaceCalls& calls = system_no_replace_calls());

// The text of an answer of `move_to_free_name` that is no success.
std::string move_error_text(int err);

}  // namespace vk::telegram
