// The account link's token record in the settings table, the validity rule
// of its access token, and forgetting the link.
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "lib/result.h"
#include "records/account_link_records.h"
#include "storage/db.h"

namespace vk {

// A token is used while now < expires_at - 60.
inline constexpr std::int64_t kTokenRenewMarginSecs = 60;
std::int64_t unix_now_secs();
bool quilm_token_still_valid(const QuilmTokens& tokens, std::int64_t now);

// None when absent, unreadable or not a token record (= not linked).
std::optional<QuilmTokens> load_quilm_tokens(Database& db);
// Stores the record encrypted and clears the re-link flag; failures are logged.
void save_quilm_tokens(Database& db, const QuilmTokens& tokens);
// Forgets the link; `reauth` sets the re-link flag.
void clear_quilm_local_state(Database& db, bool reauth);

// A usable access token for `tokens`: the stored one while valid, else a
// refresh (stored on success). An empty refresh token or a refused refresh
// clears the link and fails with "QUILM_RELINK_REQUIRED". Never holds the
// lock across the refresh request.
// A signalled `stop` cancels the refresh.
Result<std::string> ensure_quilm_access_token(SharedDb& db, const QuilmTokens& tokens,
                                              std::stop_token stop = {});

// The remote-command poller's token for this cycle: the stored one while
// valid, else a refresh (stored on success); none without a link or when
// the refresh failed (WARN lines under the poller's target). An empty
// refresh token or a refused refresh clears the link with the re-link flag.
// Locks `db` only around each database step, never across the refresh.
std::optional<std::string> poller_access_token(SharedDb& db, std::stop_token stop = {});

// Settings of this device's own link history, kept by an unlink and never
// exported or restored: the session tokens of the forced-logout entries
// its own take-overs queued (a JSON array, newest last, the last 20) and
// when it was last linked (Unix seconds).
inline constexpr std::string_view kOwnLogoutTokensKey = "quilm_own_logout_tokens";
inline constexpr std::string_view kLinkedAtKey = "quilm_linked_at";
inline constexpr std::size_t kOwnLogoutTokensKept = 20;
Result<void> remember_own_logout_token(Database& db, const std::string& session_token);
std::vector<std::string> own_logout_tokens(Database& db);
// None when never linked or unreadable.
std::optional<std::int64_t> linked_at(Database& db);
Result<void> store_linked_at(Database& db, std::int64_t unix_seconds);

// After a configuration change, with connection #2's lock held: starts an
// upload of the configuration backup at most once per 60 s, only while a link
// exists and unless `config_backup_enabled` is "false". Reports nothing.
void trigger_config_backup(Database& db);

// The account link's backup upload: exports on the caller's thread and starts
// the upload. Until it is registered a trigger only checks its conditions.
// It returns false when the export failed and nothing was started.
using ConfigBackupStarter = bool (*)(Database& db, const QuilmTokens& tokens);
void set_config_backup_starter(ConfigBackupStarter starter);

}  // namespace vk
