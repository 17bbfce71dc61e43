// Whole-file reads and replacing writes, with the system's own error texts.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/result.h"

namespace vk {

// The system's text for an errno value: "No such file or directory".
std::string os_error(int err);

// The rest of an open file, read to its end; the error is `os_error`'s text,
// or says the file holds more than `max_bytes`.
Result<std::string> read_all(int fd, std::size_t max_bytes = SIZE_MAX);
// The whole file; the error is `os_error`'s text of the failing call.
Result<std::string> read_file(const std::filesystem::path& path);

// The path as the system resolves it (links followed, a missing tail kept
// as written); none when a step of it cannot be looked at.
std::optional<std::filesystem::path> resolved_path(const std::filesystem::path& path);

// Whether the path's metadata can be read (links followed): what tells a
// changed path from a removed one.
bool metadata_readable(const std::filesystem::path& path);

// Whether nothing is at the path any more (a link counts as something): it
// or a folder on its way does not exist. A path that cannot be looked at
// (no permission) is not gone.
bool path_is_gone(const std::filesystem::path& path);

// Whether the path is a folder (links followed).
bool is_folder(const std::filesystem::path& path);

// A folder named from the root, as the system resolves it (links and dots
// followed); none when the text is empty, relative or holds a NUL, when it
// cannot be resolved, and for the root itself: what any rule folder must be.
std::optional<std::filesystem::path> resolved_folder_below_root(std::string_view path);

// What a path under a synced folder is to the copy: only regular files and
// folders are ever copied. Judged without following a link at the path
// itself (`lstat`), except at `folder`, the synced folder, which may be a
// link and is followed. A path below `folder` (as written) whose parent
// resolves outside it (a linked folder on the way) is `Other`; so is a link,
// a FIFO, a socket or a device. A path that cannot be looked at is
// `Missing`. An empty `folder` exempts nothing and checks no parent.
enum class SyncPathKind { Missing, File, Folder, Other };
SyncPathKind sync_path_kind(const std::filesystem::path& folder, const std::filesystem::path& path);

// Whether `path` lies below `top` and is reached from it through folders
// that are not links, being no link itself (`top` may be one).
bool reached_without_links(const std::filesystem::path& top, const std::filesystem::path& path);

// The regular files below `top` that name `path` in another letter case,
// name by name in Unicode lower case (as the watch filter folds names),
// reached through folders that are not links; `path` itself is left out.
// None when `path` is not below `top`.
std::vector<std::filesystem::path> case_variants(const std::filesystem::path& path,
                                                 const std::filesystem::path& top);

// Writes every byte, going on after short writes and interrupts.
Result<void> write_all(int fd, std::string_view bytes);

// Whether `mode` is the file's exact mode, or the mode a new file would get
// from it (the process's umask taken away, as for `open`).
enum class ModeRule { Exact, LessUmask };

// Writes `content` into a new temporary file beside `name` in the open
// `folder` (AT_FDCWD takes `name` as a path), created exclusively, never
// through a planted link, flushed to disk and closed: its name, for the
// caller to rename into place or remove. On failure nothing is left. The
// error is `os_error`'s text of the failing call.
Result<std::string> write_temporary_at(int folder, const std::string& name,
                                       std::string_view content, mode_t mode,
                                       ModeRule rule = ModeRule::Exact);

// Replaces `path` in one step: the content goes to a new temporary file in
// the same folder (created exclusively, never through a planted link), is
// flushed to disk, and is renamed over `path`. A reader sees the old file or
// the whole new one; on failure the old file stays and no temporary file is
// left. The error is `os_error`'s text of the failing call.
Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view content,
                               mode_t mode, ModeRule rule = ModeRule::Exact);

}  // namespace vk
