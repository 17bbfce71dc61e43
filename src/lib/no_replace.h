// Putting an entry at a name without ever replacing what stands there: the
// rename that refuses an existing name, and the copy into a file created only
// where nothing stands. No call replaces a target that appears between a look
// and the step; a failure leaves the source where it was and nothing of ours
// at the target. Entries are named within open folders (`*at` calls), so a
// step acts in the folder its caller opened; AT_FDCWD takes a name as a path.
#pragma once

#include <sys/stat.h>

#include <string>

namespace vk {

// The two calls a no-replace rename is made of, each answering 0 or its
// errno. Tests stand in for the file systems that refuse them.
struct NoReplaceCalls {
  int (*rename_noreplace)(int from_folder, const char* from, int to_folder, const char* to);
  int (*link)(int from_folder, const char* from, int to_folder, const char* to);
};
NoReplaceCalls system_no_replace_calls();

// `error` is 0 when done, EEXIST when something stands at the target (a link
// counts; it is kept untouched), else the errno of the failing call.
// `needs_copy` marks a failure that only a copy could get past: the target on
// another file system, or a file system that takes neither the no-replace
// flag nor a hard link (a folder on one that refuses the flag).
struct NoReplaceRename {
  int error = 0;
  bool needs_copy = false;
};

// Renames `from` in `from_folder` to `to` in `to_folder` only where nothing
// stands: the atomic rename that refuses an existing name or, where the file
// system refuses that flag, a hard link (which never replaces either) and
// the source's removal. A link at `from` is moved as the link.
NoReplaceRename rename_without_replacing(int from_folder, const std::string& from, int to_folder,
                                         const std::string& to,
                                         const NoReplaceCalls& calls = system_no_replace_calls());

// The bytes of the open regular file `in` (`st` its status) into a new file
// `name` in `folder`, created only where nothing stands (not even a link),
// with the source's mode and times, flushed to disk and closed: 0, EEXIST
// when something stands there (kept untouched), else the errno of the
// failing call, with nothing left at the name.
// `made`, when given, gets the new file's status.
int copy_to_new_file(int in, const struct stat& st, int folder, const std::string& name,
                     struct stat* made = nullptr);

// Removes `name` in `folder` only while it is still the file `made` (one
// this program put there, not following a link): a file put at the name
// meanwhile stays.
void remove_if_still(int folder, const std::string& name, const struct stat& made);

}  // namespace vk
