/*
 * Trades a refresh token for a fresh access token with one form POST to Google's token endpoint.
 * Connection failures, refusals and unreadable replies return different error texts. Nothing is
 * stored here; saving the result, or clearing the link, is the caller's task.
 */
#include <chrono>

#include "network/http_client.h"
#include "network/reply_limits.h"
#include "quilm/oauth.h"

namespace vk {

std::string google_token_url() {
  return service_url("VELTRIMAK_GOOGLE_TOKEN_URL", "https://oauth2.googleapis.com/token");
}

Result<QuilmTokens> refresh_google_tokens(const std::string& refresh_token, std::stop_token stop) {
  auto client = oauth_client_config();
  if (!client) return fail(client.error());

  HttpRequest request;
  request.method = HttpMethod::Post;
  request.url = google_token_url();
  request.content_type = "application/x-www-form-urlencoded";
  request.body = form_encode({{"refresh_token", refresh_token},
                              {"client_id", client->client_id},
                              {"client_secret", client->client_secret},
                              {"grant_type", "refresh_token"}});
  auto reply = http_send_text(request, bounded_reply(kAccountReplyMaxBytes, std::move(stop)));
  if (!reply) return fail("HTTP error: " + reply.error());
  if (!reply->ok()) {
    // Callers compare this text exactly, and it alone makes them clear the stored tokens.
    if (reply->body.find("invalid_grant") != std::string::npos) return fail("QUILM_RELINK_REQUIRED");
    return fail("Token refresh failed: " + reply->body);
  }
  auto token = parse_token_response(reply->body);
  if (!token) return fail("Parse error: " + token.error());

  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // A reply may omit the refresh token, so the one just used is carried over. The lifetime becomes
  // a point in time: 1000 plus 3600 gives 4600.
  return QuilmTokens{token->access_token, token->refresh_token.value_or(refresh_token),
                     static_cast<std::int64_t>(now) + token->expires_in};
}

}  // namespace vk
