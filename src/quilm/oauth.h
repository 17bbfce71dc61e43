// The account link's side of Google OAuth that other parts of the program
// use: the installed-application client (its identifier and secret are
// settings of the installation, never part of the program and never
// logged) and the renewal of an access token at Google's token endpoint.
#pragma once

#include <filesystem>
#include <string>

#include "lib/result.h"
#include "records/account_link_records.h"

namespace vk {

struct OAuthClientConfig {
  std::string client_id;
  std::string client_secret;
  std::string redirect_uri;  // "http://localhost:19284"
};

// VELTRIMAK_GOOGLE_CLIENT_ID and VELTRIMAK_GOOGLE_CLIENT_SECRET when both are
// set, else "oauth_client.json" ({"client_id": …, "client_secret": …}) in the
// folder of this program. Without either, a Spanish text saying what to set;
// every Google call then fails with it.
Result<OAuthClientConfig> oauth_client_config();
// The same, with the file looked for in `program_dir`.
Result<OAuthClientConfig> oauth_client_config_from(const std::filesystem::path& program_dir);

// Google's token endpoint, or VELTRIMAK_GOOGLE_TOKEN_URL.
std::string google_token_url();

// One form POST (refresh_token, client_id, client_secret, grant_type
// "refresh_token") to the token endpoint. The result keeps `refresh_token`
// when the reply holds no new one; `expires_at` is now + expires_in.
// Errors: the client configuration's text, "HTTP error: {}",
// "QUILM_RELINK_REQUIRED" (refused with "invalid_grant"), "Token refresh
// failed: {}" (another refusal, with its body), "Parse error: {}".
// Stores and logs nothing.
Result<QuilmTokens> refresh_google_tokens(const std::string& refresh_token);

}  // namespace vk
