// Linking this installation to the user's Google account for the companion
// channel: browser consent for the application-data scope, the check of which
// device holds the link, the takeover that logs the other device out, and the
// pending-tokens file that carries fresh tokens from a refused link to the
// takeover. The flows return the token record; storing it is the caller's.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "lib/result.h"
#include "quilm/oauth.h"
#include "records/account_link_records.h"

namespace vk {

enum class SessionHolder { NoSession, SameDevice, OtherDevice };

struct SessionCheck {
  SessionHolder holder = SessionHolder::NoSession;
  // The other device's session, for OtherDevice only.
  std::string email;
  std::string client_name;
  std::string last_seen;
};

// NoSession whenever the session file cannot be downloaded (missing, HTTP or
// network error). Errors: "Error parseando sesión: {}". The device matches
// when the full SHA-256 hex digest of `device_id` equals the stored one.
Result<SessionCheck> check_active_session(const std::string& access_token, const std::string& device_id);

// "veltrimak_pending_tokens.json" in the user's temporary folder.
std::filesystem::path pending_tokens_path();

// The flow's error when another device holds the link:
// "SESSION_EXISTS|{email}|{client_name}|{last_seen}". A '|' or '\' inside a
// value is written as "\|" or "\\", so a value cannot shift the others.
inline constexpr std::string_view kSessionExistsPrefix = "SESSION_EXISTS|";
std::string session_conflict_text(const SessionCheck& other);
// The three values of such an error; none for any other text.
std::optional<SessionCheck> parse_session_conflict(std::string_view error);

// Consent, e-mail, session check. No session or this device's: records
// this device and returns the tokens. Another device's: keeps the tokens in
// the pending-tokens file and fails with the conflict text. Other errors:
// the steps' texts, unchanged ("Join error: {}" when the wait could not run).
Result<QuilmTokens> authorize_account_link(const std::string& device_id, const UrlOpener& open,
                                           std::chrono::milliseconds wait = std::chrono::seconds(120));

// Told the session token of the forced-logout entry a takeover is about to
// queue, so that this device can recognise its own entry later.
using OwnLogoutNote = std::function<void(const std::string& session_token)>;

// The takeover: the pending tokens (read, then deleted) or else a new
// consent; then e-mail, `note` told, a queued forced logout, and this device
// recorded.
// Errors: "Error leyendo tokens temporales: {}", "Error parseando tokens
// temporales: {}" (the file stays), or the steps' texts, unchanged. A
// pending file that is not a regular file of this user is ignored.
Result<QuilmTokens> authorize_account_link_force(const std::string& device_id, const UrlOpener& open,
                                                 std::chrono::milliseconds wait = std::chrono::seconds(120),
                                                 const OwnLogoutNote& note = {});

}  // namespace vk
