/*
 * Reports on the stored account link and publishes pairing codes over it. All three commands load
 * the tokens from the database under with_db, and having tokens is what counts as being linked.
 * Pairing goes further: it gets a usable access token, uploads the code to the account's Drive app
 * data, and only then answers the page with it.
 */
#include "commands/link_status_commands.h"

#include <optional>
#include <string>

#include "commands/app_state.h"
#include "queue/queue.h"
#include "quilm/drive.h"
#include "quilm/tokens.h"
#include "storage/settings.h"

namespace vk {

namespace {

// The setting's text, none when the row is missing or cannot be read.
std::optional<std::string> read_setting(Database& db, std::string_view key) {
  auto value = get_setting(db, key);
  if (!value) return std::nullopt;
  return *value;
}

Answer quilm_status(const CallContext& c) {
  auto state = c.require<AppState>();
  return with_db(*state->db, [](Database& db) -> Answer {
    const auto tokens = load_quilm_tokens(db);
    // The second of expiry itself counts as expired: with expires_at 1000, the link is current at
    // 999 and expired at 1000. Without tokens this is false, so the page must read it together
    // with "linked".
    const bool expired = tokens && unix_now_secs() >= tokens->expires_at;
    // A missing or unreadable row gives an empty optional, which never equals the text, so only a
    // stored "true" asks for a new sign-in.
    const bool reauth = read_setting(db, "quilm_reauth_required") == "true";
    Json status = Json::object();
    status["email"] = read_setting(db, "quilm_google_email").value_or("");
    status["expired"] = expired;
    status["linked"] = tokens.has_value();
    status["reauth_required"] = reauth;
    return write_compact_value(status);
  });
}

Answer get_quilm_tokens(const CallContext& c) {
  auto state = c.require<AppState>();
  const auto tokens = with_db(*state->db, [](Database& db) { return load_quilm_tokens(db); });
  if (!tokens) return answer_null();
  Json pair = Json::object();
  pair["access_token"] = tokens->access_token;
  pair["refresh_token"] = tokens->refresh_token;
  return write_compact_value(pair);
}

Answer quilm_generate_pairing(const CallContext& c) {
  // Fixed once at the start, because the refresh and the upload take time: computing it again for
  // the answer could show the user another code than the uploaded one.
  const std::string code = pairing_code_at(unix_now_secs());
  auto state = c.require<AppState>();
  const auto tokens = with_db(*state->db, [](Database& db) { return load_quilm_tokens(db); });
  if (!tokens) return fail("QUILM_NOT_LINKED");

  // Takes the connection's lock itself, only to store a renewal or forget a
  // refused link; the refresh request runs without it.
  auto access_token = ensure_quilm_access_token(*state->db, *tokens);
  if (!access_token) return fail(access_token.error());

  Json pairing = Json::object();
  pairing["code"] = code;
  pairing["device"] = "desktop";
  pairing["generated_at"] = task_timestamp_now();
  // The page sees the code only if this upload succeeds; otherwise it gets the upload's error.
  if (auto uploaded = upload_appdata_file(*access_token, "pairing.json", write_compact_value(pairing));
      !uploaded) {
    return fail(uploaded.error());
  }
  return write_compact_value(Json(code));
}

}  // namespace

std::string pairing_code_at(std::int64_t unix_secs) {
  // Going through the unsigned types keeps the low 32 bits and makes the remainder non-negative,
  // so the result stays within 100000 to 999999. For 1700000000 the remainder is 800000 and the
  // code "900000".
  const auto low = static_cast<std::uint32_t>(static_cast<std::uint64_t>(unix_secs));
  return std::to_string(low % 900000u + 100000u);
}

void register_link_status_commands(CommandTable& table) {
  table.add("quilm_status", RunMode::Async, quilm_status);
  table.add("get_quilm_tokens", RunMode::Async, get_quilm_tokens);
  table.add("quilm_generate_pairing", RunMode::Async, quilm_generate_pairing);
}

}  // namespace vk
