// The consent page's address, the code exchange, the account's e-mail and
// the full-Drive sign-in built from them.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "crypto/crypto.h"
#include "lib/logging.h"
#include "network/http_client.h"
#include "network/reply_limits.h"
#include "quilm/oauth.h"

namespace vk {
namespace {

constexpr const char* kTarget = "zadurivud_ivo::quilm::oauth";

// Uses the system clock because an expiry has to be a calendar time; a steady clock's zero point
// means nothing outside the running system.
std::int64_t unix_seconds_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// Works in one pass over the input, so the '%' signs it adds are not encoded again:
// "localhost:19284" becomes "localhost%3A19284".
std::string encode_query_value(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case ':': out += "%3A"; break;
      case '/': out += "%2F"; break;
      case '=': out += "%3D"; break;
      case '+': out += "%2B"; break;
      case '&': out += "%26"; break;
      default: out += c;
    }
  }
  return out;
}

std::string google_auth_url() {
  return service_url("VELTRIMAK_GOOGLE_AUTH_URL", "https://accounts.google.com/o/oauth2/auth");
}

// The hash covers the verifier's text as it is sent, not the random bytes behind it, since Google
// repeats the sum on the text it receives. The 32-byte digest gives 43 characters without padding.
std::string pkce_challenge(std::string_view verifier) { return base64url_unpadded(sha256_raw(verifier)); }

Result<OAuthFlowSecrets> new_oauth_flow_secrets() {
  // An empty string can only mean that the random source failed, because 32 bytes always encode to
  // 43 characters.
  auto random_text = []() -> std::string {
    auto bytes = random_bytes(32);
    return bytes.empty() ? std::string() : base64url_unpadded(std::string(bytes.begin(), bytes.end()));
  };
  // State and verifier are drawn separately: the state travels through the browser in the open, so
  // the verifier must not be derivable from it.
  OAuthFlowSecrets flow{random_text(), random_text(), {}};
  if (flow.state.empty() || flow.verifier.empty())
    return fail("No se pudo generar el estado de la autorización: fuente aleatoria no disponible");
  flow.challenge = pkce_challenge(flow.verifier);
  return flow;
}

// State and challenge go in unencoded because base64url uses only letters, digits, '-' and '_'.
// Offline access together with the forced consent prompt makes Google issue a refresh token even
// to an account that agreed before. The verifier itself must stay out of this address; only its
// challenge belongs here.
std::string build_authorization_url(std::string_view scope_url, const OAuthClientConfig& client,
                                    const OAuthFlowSecrets& flow) {
  return fmt::format(
      "{}?client_id={}&redirect_uri={}&response_type=code&scope={}&access_type=offline&prompt=consent"
      "&state={}&code_challenge={}&code_challenge_method=S256",
      google_auth_url(), encode_query_value(client.client_id), encode_query_value(client.redirect_uri),
      encode_query_value(scope_url), flow.state, flow.challenge);
}

Result<QuilmTokens> exchange_oauth_code(const std::string& code, const OAuthClientConfig& client,
                                        const std::string& code_verifier, std::stop_token stop) {
  HttpRequest request;
  request.method = HttpMethod::Post;
  request.url = google_token_url();
  request.content_type = "application/x-www-form-urlencoded";
  // Google compares redirect_uri with the one in the consent address and hashes code_verifier to
  // match the challenge, so both must come from the same sign-in. The code is expected already
  // percent-decoded, as the receiver returns it.
  request.body = form_encode({{"code", code},
                              {"client_id", client.client_id},
                              {"client_secret", client.client_secret},
                              {"redirect_uri", client.redirect_uri},
                              {"grant_type", "authorization_code"},
                              {"code_verifier", code_verifier}});
  auto reply = http_send_text(request, bounded_reply(kAccountReplyMaxBytes, std::move(stop)));
  if (!reply) return fail("HTTP error: " + reply.error());
  if (!reply->ok()) return fail("Token exchange failed: " + reply->body);
  auto token = parse_token_response(reply->body);
  if (!token) return fail("Parse error: " + token.error());
  // A reply without a refresh token leaves that field empty, since there is no earlier one to keep
  // here. With a clock at 1000000 and expires_in 3600, the expiry is 1003600.
  return QuilmTokens{token->access_token, token->refresh_token.value_or(""),
                     unix_seconds_now() + token->expires_in};
}

Result<std::string> fetch_google_email(const std::string& access_token, std::stop_token stop) {
  HttpRequest request;
  request.url = join_url(service_url("VELTRIMAK_DRIVE_API_URL", "https://www.googleapis.com"),
                         "/drive/v3/about?fields=user");
  request.headers.emplace_back("Authorization", "Bearer " + access_token);
  auto reply = http_send_text(request, bounded_reply(kAccountReplyMaxBytes, std::move(stop)));
  if (!reply) return fail("HTTP error: " + reply.error());
  if (!reply->ok()) return fail("No se pudo obtener info de cuenta Google");
  auto parsed = read_record_text<Json>(reply->body);
  if (!parsed) return fail("Parse: el cuerpo no es JSON");
  const Json& about = *parsed;
  // Each level's type is checked before it is used, so a null user or a non-string address ends in
  // the error below instead of an exception.
  if (about.is_object()) {
    auto user = about.find("user");
    if (user != about.end() && user->is_object()) {
      auto email = user->find("emailAddress");
      if (email != user->end() && email->is_string()) return email->get<std::string>();
    }
  }
  return fail("Email no encontrado en respuesta de Google");
}

Result<QuilmTokens> run_browser_consent(std::string_view scope_url, const UrlOpener& open,
                                        std::chrono::milliseconds wait, std::string_view announce) {
  // Settings and secrets come before the port and the browser, so an installation without a client
  // fails at once and shows the user nothing.
  auto client = oauth_client_config();
  if (!client) return fail(client.error());
  auto flow = new_oauth_flow_secrets();
  if (!flow) return fail(flow.error());
  // The port is ours before any page can send to it; a port already taken
  // opens no consent page whose redirect would go to someone else.
  auto receiver = OAuthRedirectReceiver::bind();
  if (!receiver) return fail(receiver.error());
  // A browser that does not start shows up as the wait's time-out.
  try {
    if (open) open(build_authorization_url(scope_url, *client, *flow));
  } catch (...) {
  }
  if (!announce.empty()) log_info(kTarget, "{}", announce);
  // Only a redirect with this flow's state ends the wait with a code. The receiver lives until
  // this function returns, so the port also stays taken during the exchange, and a second sign-in
  // started meanwhile fails at its bind.
  auto code = receiver->wait_for_code(flow->state, wait);
  if (!code) return fail(code.error());
  // The same client object built the consent address, which keeps redirect_uri identical in both
  // requests.
  return exchange_oauth_code(*code, *client, flow->verifier);
}

Result<QuilmTokens> authorize_drive_full_access(const UrlOpener& open, std::chrono::milliseconds wait) {
  // Failures of any step come back with their text unchanged, and the success line is logged only
  // once the tokens have arrived. Keeping the tokens is left to the caller.
  auto tokens =
      run_browser_consent(kDriveFullScope, open, wait, "Google Drive OAuth: navegador abierto, esperando autorización...");
  if (!tokens) return fail(tokens.error());
  log_info(kTarget, "Google Drive autorizado correctamente");
  return tokens;
}

}  // namespace vk
