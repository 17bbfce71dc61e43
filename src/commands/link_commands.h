// The two commands that link this installation to the user's Google account
// for the companion channel: a plain link, and the takeover of a link that
// another device holds. The flows live with the account link; here the
// result is stored and shaped into the page's reply.
#pragma once

#include <string>
#include <string_view>

#include "commands/dispatcher.h"

namespace vk {

void register_link_commands(CommandTable& table);

// The page's reply to a link held by another device, one JSON object:
// {"error":"SESSION_EXISTS","email":…,"device":…,"last_seen":…}.
std::string session_conflict_reply(std::string_view email, std::string_view device, std::string_view last_seen);

}  // namespace vk
