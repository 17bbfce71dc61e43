/*
 * Keeps the account link's tokens in the settings table and hands out an access token that is
 * still good, refreshing it when needed. Both token getters follow one path: check the expiry,
 * refresh with the connection released, then save the new tokens, or clear the local state when
 * the link must be made again. The link time and own logout tokens stored here let the remote
 * processor skip logouts not meant for this device. Config backups are started through a
 * registered function, limited by a process-wide start time.
 */
#include "quilm/tokens.h"

#include <atomic>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <system_error>

#include "lib/logging.h"
#include "quilm/account_link.h"
#include "quilm/oauth.h"
#include "storage/settings.h"

namespace vk {

namespace {
constexpr const char* kTarget = "zadurivud_ivo::quilm::oauth";
constexpr const char* kPollerTarget = "zadurivud_ivo::quilm::poller";

// Atomic because registering and triggering may happen on different threads; null until a starter
// is registered.
std::atomic<ConfigBackupStarter> g_backup_starter{nullptr};
std::atomic<std::int64_t> g_last_backup_started_at{0};
}  // namespace

std::int64_t unix_now_secs() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

// A token counts as expired a margin early, so it does not run out during the request it is
// fetched for. With a margin of 60, one expiring at 1000 is renewed from 940 on.
bool quilm_token_still_valid(const QuilmTokens& tokens, std::int64_t now) {
  return now < tokens.expires_at - kTokenRenewMarginSecs;
}

std::optional<QuilmTokens> load_quilm_tokens(Database& db) {
  auto value = get_setting(db, "quilm_tokens");
  // A failed read, a missing setting and, below, an unreadable record all count as no link;
  // nothing is deleted.
  if (!value || !*value) return std::nullopt;
  auto tokens = parse_quilm_tokens(**value);
  if (!tokens) return std::nullopt;
  return *tokens;
}

void save_quilm_tokens(Database& db, const QuilmTokens& tokens) {
  const std::string json = serialize_quilm_tokens(tokens);
  // Only the size is logged, since the text holds the tokens.
  log_debug(kTarget, "Guardando quilm_tokens en DB: {} bytes", json.size());
  // A secret key: set_setting encrypts it, and writes nothing when it cannot.
  if (auto stored = set_setting(db, "quilm_tokens", json); !stored) {
    log_error(kTarget, "Error guardando quilm_tokens: {}", stored.error());
    // Leaves before the re-link flag is reset, so the flag is not cleared for tokens that were not
    // stored.
    return;
  }
  (void)set_setting(db, "quilm_reauth_required", "false");
  log_info(kTarget, "Tokens Quilm guardados correctamente en DB");
}

// The three steps are independent: a failed one does not stop the next. `reauth` is true when the
// link broke and the user must link again, false after a remote logout.
void clear_quilm_local_state(Database& db, bool reauth) {
  auto removed = delete_settings(db, {"quilm_tokens", "quilm_google_email", "quilm_access_token",
                                      "quilm_refresh_token", "quilm_expires_at"});
  if (!removed) log_error(kTarget, "Error limpiando estado local de Quilm: {}", removed.error());
  if (auto flag = set_setting(db, "quilm_reauth_required", reauth ? "true" : "false"); !flag) {
    log_warn(kTarget, "No se pudo persistir quilm_reauth_required: {}", flag.error());
  }
  std::error_code ec;
  // This overload reports through `ec` instead of throwing, and a file that is not there is no
  // error.
  std::filesystem::remove(pending_tokens_path(), ec);
}

Result<std::string> ensure_quilm_access_token(SharedDb& db, const QuilmTokens& tokens,
                                              std::stop_token stop) {
  if (quilm_token_still_valid(tokens, unix_now_secs())) return tokens.access_token;
  const std::string relink = "QUILM_RELINK_REQUIRED";
  if (tokens.refresh_token.empty()) {
    with_db(db, [](Database& conn) { clear_quilm_local_state(conn, true); });
    return fail(relink);
  }
  // Runs between two separate holds of the connection, so the database stays free during the
  // request.
  auto fresh = refresh_google_tokens(tokens.refresh_token, std::move(stop));
  if (!fresh) {
    // Only a refused refresh token ends the link. After other errors the stored tokens stay, and a
    // later call can try again.
    if (fresh.error() == relink) {
      with_db(db, [](Database& conn) { clear_quilm_local_state(conn, true); });
    }
    return fail(fresh.error());
  }
  with_db(db, [&](Database& conn) { save_quilm_tokens(conn, *fresh); });
  return fresh->access_token;
}

// No token means the poller skips this cycle, so failures are logged here instead of being
// returned.
std::optional<std::string> poller_access_token(SharedDb& db, std::stop_token stop) {
  auto tokens = with_db(db, [](Database& conn) { return load_quilm_tokens(conn); });
  if (!tokens) return std::nullopt;
  if (quilm_token_still_valid(*tokens, unix_now_secs())) return tokens->access_token;
  if (tokens->refresh_token.empty()) {
    with_db(db, [](Database& conn) { clear_quilm_local_state(conn, true); });
    log_warn(kPollerTarget, "Quilm poller: refresh token vacío");
    return std::nullopt;
  }
  // `stop` is copied, not moved, because it is asked again below to keep a cancelled refresh out
  // of the log.
  auto fresh = refresh_google_tokens(tokens->refresh_token, stop);
  if (!fresh) {
    if (fresh.error() == "QUILM_RELINK_REQUIRED") {
      with_db(db, [](Database& conn) { clear_quilm_local_state(conn, true); });
      log_warn(kPollerTarget, "Quilm poller: re-vinculación requerida tras refresh inválido");
    } else if (!stop.stop_requested()) {
      log_warn(kPollerTarget, "Quilm poller: error refrescando token: {}", fresh.error());
    }
    return std::nullopt;
  }
  with_db(db, [&](Database& conn) { save_quilm_tokens(conn, *fresh); });
  return fresh->access_token;
}

std::vector<std::string> own_logout_tokens(Database& db) {
  auto stored = get_setting(db, kOwnLogoutTokensKey);
  if (!stored || !*stored) return {};
  // Parsing without exceptions gives a discarded value for bad text; it is no array, so the list
  // is empty.
  const Json value = Json::parse(**stored, nullptr, false);
  std::vector<std::string> tokens;
  if (!value.is_array()) return tokens;
  for (const Json& entry : value)
    if (entry.is_string()) tokens.push_back(entry.get<std::string>());
  return tokens;
}

Result<void> remember_own_logout_token(Database& db, const std::string& session_token) {
  std::vector<std::string> tokens = own_logout_tokens(db);
  tokens.push_back(session_token);
  // Keeps the newest tokens: with a limit of 3, a, b, c, d becomes b, c, d. The size test also
  // keeps the iterator arithmetic within the vector.
  if (tokens.size() > kOwnLogoutTokensKept)
    tokens.erase(tokens.begin(), tokens.end() - static_cast<std::ptrdiff_t>(kOwnLogoutTokensKept));
  return set_setting(db, kOwnLogoutTokensKey, write_compact_value(Json(tokens)));
}

std::optional<std::int64_t> linked_at(Database& db) {
  auto stored = get_setting(db, kLinkedAtKey);
  if (!stored || !*stored) return std::nullopt;
  const std::string& text = **stored;
  std::int64_t seconds = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  // The whole text must be a number: "17x" is refused rather than read as 17. Without a link time,
  // the age check on forced logouts is skipped.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return seconds;
}

Result<void> store_linked_at(Database& db, std::int64_t unix_seconds) {
  return set_setting(db, kLinkedAtKey, std::to_string(unix_seconds));
}

void set_config_backup_starter(ConfigBackupStarter starter) { g_backup_starter = starter; }

void trigger_config_backup(Database& db) {
  const std::int64_t now = unix_now_secs();
  // The start time begins at 0, so the first call passes. After a start at 1000, a call at 1059
  // returns and one at 1060 goes on.
  if (now - g_last_backup_started_at.load() < 60) return;
  auto enabled = get_setting(db, "config_backup_enabled");
  // Backups are on unless the setting is exactly "false"; a missing or unreadable setting does not
  // stop them.
  if (enabled && *enabled && **enabled == "false") return;
  auto tokens = load_quilm_tokens(db);
  if (!tokens) return;
  ConfigBackupStarter starter = g_backup_starter.load();
  if (starter == nullptr) return;
  // The wait begins only when the starter reports success, so a declined start can be tried again
  // at once.
  if (starter(db, *tokens)) g_last_backup_started_at = now;
}

}  // namespace vk
