#include "commands/link_commands.h"

#include "commands/app_state.h"
#include "commands/desktop_services.h"
#include "lib/logging.h"
#include "quilm/account_link.h"
#include "quilm/oauth.h"
#include "quilm/tokens.h"
#include "storage/settings.h"

namespace vk {

namespace {

constexpr const char* kTarget = "zadurivud_ivo::commands";

// A browser that does not start shows as the consent wait's time-out.
UrlOpener browser_of(const CallContext& c) {
  return [desktop = c.require<DesktopServices>()](const std::string& url) { (void)desktop->open_url(url); };
}

enum class LinkKind { Plain, Forced };

// Stores a fresh link: the tokens, then the account's address when Google
// still gives it. A failed look-up leaves the link standing and the old
// address in place.
Answer store_link(AppState& state, const QuilmTokens& tokens, LinkKind kind) {
  with_db(*state.db, [&](Database& db) {
    save_quilm_tokens(db, tokens);
    // Forced-logout entries queued before this moment were meant for an
    // earlier link of this device, not for this one.
    (void)store_linked_at(db, unix_now_secs());
  });
  if (auto email = fetch_google_email(tokens.access_token)) {
    with_db(*state.db, [&](Database& db) {
      (void)set_setting(db, "quilm_google_email", *email);
      if (kind == LinkKind::Plain) {
        log_info(kTarget, "Quilm: cuenta vinculada — {}", *email);
      } else {
        log_info(kTarget, "Quilm: cuenta vinculada (forzado) — {}", *email);
      }
    });
  }
  const char* reply = kind == LinkKind::Plain ? "Cuenta vinculada correctamente"
                                              : "Cuenta vinculada correctamente (sesión anterior cerrada)";
  return write_compact_value(Json(reply));
}

Answer quilm_authorize(const CallContext& c) {
  auto state = c.require<AppState>();
  auto device_id = c.arg<std::string>("deviceId");
  if (!device_id) return fail(device_id.error());
  auto tokens = authorize_account_link(*device_id, browser_of(c));
  if (!tokens) {
    if (auto other = parse_session_conflict(tokens.error())) {
      return fail(session_conflict_reply(other->email, other->client_name, other->last_seen));
    }
    return fail(tokens.error());
  }
  return store_link(*state, *tokens, LinkKind::Plain);
}

Answer quilm_authorize_force(const CallContext& c) {
  auto state = c.require<AppState>();
  auto device_id = c.arg<std::string>("deviceId");
  if (!device_id) return fail(device_id.error());
  auto note_own = [db = state->db](const std::string& session_token) {
    with_db(*db, [&](Database& conn) { (void)remember_own_logout_token(conn, session_token); });
  };
  auto tokens = authorize_account_link_force(*device_id, browser_of(c), std::chrono::seconds(120), note_own);
  if (!tokens) return fail(tokens.error());
  return store_link(*state, *tokens, LinkKind::Forced);
}

}  // namespace

std::string session_conflict_reply(std::string_view email, std::string_view device, std::string_view last_seen) {
  std::string out = R"({"error":"SESSION_EXISTS","email":")";
  append_escaped(out, email);
  out += R"(","device":")";
  append_escaped(out, device);
  out += R"(","last_seen":")";
  append_escaped(out, last_seen);
  out += "\"}";
  return out;
}

void register_link_commands(CommandTable& table) {
  table.add("quilm_authorize", RunMode::Async, quilm_authorize);
  table.add("quilm_authorize_force", RunMode::Async, quilm_authorize_force);
}

}  // namespace vk
