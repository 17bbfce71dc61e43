// Reading rclone's English failure texts: the short error of a failed run,
// whether a failure means lost or missing OAuth access, and the one Spanish
// sentence the user is shown for it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vk {

// The first line holding "ERROR" or "Failed", trimmed; without one, the last
// three lines joined with "\n"; the empty text for an empty log.
std::string extract_rclone_errors(std::string_view log);

// True when the text speaks of expired or insufficient OAuth access (401,
// 403, unauthorized, expired token, missing scopes), in any letter case.
bool is_auth_error(std::string_view text);

// The Spanish advice for a failure text; a text of no known kind becomes
// "Error durante la sincronización: " and its first 200 bytes.
std::string humanize_rclone_error(std::string_view text);

// The files a copy of `folder` (the source as rclone was given it) found
// gone when it came to open them, as the paths below the folder that its
// log names. None when the log holds no such error, or any error of
// another kind: every error line must be one of these, and the count
// rclone sums up must be theirs.
std::optional<std::vector<std::string>> vanished_source_files(std::string_view log,
                                                              std::string_view folder);

}  // namespace vk
