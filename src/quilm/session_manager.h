// Which device holds the account link: the session record in the linked
// account's application-data folder ("session_active.json"), this device's
// readable client name, and the forced-logout command queued for the
// companion channel when another device takes the link over.
//
// Drive is reached only through the application-data channel with the
// access token the caller passes; nothing here refreshes a token, logs or
// retries.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "lib/result.h"
#include "records/account_link_records.h"

namespace vk {

inline constexpr std::string_view kActiveSessionFile = "session_active.json";
inline constexpr std::string_view kCommandQueueFile = "command_queue.json";

// "{host}-{user}": COMPUTERNAME, else HOSTNAME, else the system's host name,
// else "Veltrimak-PC"; USERNAME, else the login name of the password
// database, else "User". An empty variable counts as set, one that is not
// UTF-8 as unset; a system name counts when it is neither empty nor invalid.
std::string client_display_name();

// UTC in RFC 3339 with the offset "+00:00": no fraction for whole seconds,
// else 3, 6 or 9 digits, the fewest that hold it exactly.
std::string session_timestamp(std::chrono::system_clock::time_point when);

// A random version-4 UUID, 36 lower-case characters in 8-4-4-4-12 groups.
// Fails only when the system's random source does.
Result<std::string> new_session_uuid();

// The session file's text: the record indented by two spaces per level, no
// line break after the closing brace.
std::string active_session_text(const ActiveSession& session);

// Records this device (the digest of `device_id`) as the holder of the link,
// with a fresh session token, replacing whatever the file held.
// Errors: "Serialize error: {}" or the upload's text.
Result<void> write_active_session(const std::string& access_token, const std::string& device_id,
                                  const std::string& email);

// Appends a "force_logout" entry for `new_session_token` to the command
// queue. A missing or unreadable (not JSON) queue starts empty; a queue
// without a top-level "commands" array fails with "Invalid command_queue
// structure" and a download that fails otherwise with its own text, both
// leaving the file as it was.
Result<void> queue_force_logout(const std::string& access_token, const std::string& new_session_token);

}  // namespace vk
