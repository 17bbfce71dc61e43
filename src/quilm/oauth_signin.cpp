// The consent page's address, the code exchange, the account's e-mail and
// the full-Drive sign-in built from them.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "lib/logging.h"
#include "quilm/oauth.h"
#include "quilm/web.h"

namespace vk {
namespace {

constexpr const char* kTarget = "zadurivud_ivo::quilm::oauth";

std::int64_t unix_seconds_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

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

std::string build_authorization_url(std::string_view scope_url, const OAuthClientConfig& client) {
  return fmt::format(
      "{}?client_id={}&redirect_uri={}&response_type=code&scope={}&access_type=offline&prompt=consent",
      google_auth_url(), encode_query_value(client.client_id), encode_query_value(client.redirect_uri),
      encode_query_value(scope_url));
}

Result<QuilmTokens> exchange_oauth_code(const std::string& code, const OAuthClientConfig& client) {
  HttpRequest request;
  request.method = HttpMethod::Post;
  request.url = google_token_url();
  request.content_type = "application/x-www-form-urlencoded";
  request.body = form_encode({{"code", code},
                              {"client_id", client.client_id},
                              {"client_secret", client.client_secret},
                              {"redirect_uri", client.redirect_uri},
                              {"grant_type", "authorization_code"}});
  auto reply = send_http(request);
  if (!reply) return fail("HTTP error: " + reply.error());
  if (!reply->ok()) return fail("Token exchange failed: " + reply->body);
  auto token = parse_token_response(reply->body);
  if (!token) return fail("Parse error: " + token.error());
  return QuilmTokens{token->access_token, token->refresh_token.value_or(""),
                     unix_seconds_now() + token->expires_in};
}

Result<std::string> fetch_google_email(const std::string& access_token) {
  HttpRequest request;
  request.url = join_url(service_url("VELTRIMAK_DRIVE_API_URL", "https://www.googleapis.com"),
                         "/drive/v3/about?fields=user");
  request.headers.emplace_back("Authorization", "Bearer " + access_token);
  auto reply = send_http(request);
  if (!reply) return fail("HTTP error: " + reply.error());
  if (!reply->ok()) return fail("No se pudo obtener info de cuenta Google");
  auto about = nlohmann::json::parse(reply->body, nullptr, false);
  if (about.is_discarded()) return fail("Parse: el cuerpo no es JSON");
  if (about.is_object()) {
    auto user = about.find("user");
    if (user != about.end() && user->is_object()) {
      auto email = user->find("emailAddress");
      if (email != user->end() && email->is_string()) return email->get<std::string>();
    }
  }
  return fail("Email no encontrado en respuesta de Google");
}

Result<QuilmTokens> authorize_drive_full_access(const UrlOpener& open, std::chrono::milliseconds wait) {
  auto client = oauth_client_config();
  if (!client) return fail(client.error());
  open(build_authorization_url(kDriveFullScope, *client));
  log_info(kTarget, "Google Drive OAuth: navegador abierto, esperando autorización...");
  auto code = wait_for_oauth_code(wait);
  if (!code) return fail(code.error());
  auto tokens = exchange_oauth_code(*code, *client);
  if (!tokens) return fail(tokens.error());
  log_info(kTarget, "Google Drive autorizado correctamente");
  return tokens;
}

}  // namespace vk
