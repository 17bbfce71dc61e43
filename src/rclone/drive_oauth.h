// What the rclone driver needs of Google but does not own: the OAuth client
// a Drive remote is written with, and the renewal of a Drive access token
// from its refresh token. The account link implements both; every program
// hands them in once at start-up, before any command or loop runs (tests do
// the same). Until then each fails with a clear text.
#pragma once

#include <functional>
#include <string>

#include "lib/result.h"
#include "records/account_link_records.h"

namespace vk {

struct DriveOAuthClient {
  std::string client_id;
  std::string client_secret;  // never logged
};

struct DriveOAuth {
  std::function<Result<DriveOAuthClient>()> client;
  // Tokens for a refresh token; the error text is reported as it is.
  std::function<Result<QuilmTokens>(const std::string& refresh_token)> refresh;
};

void set_drive_oauth(DriveOAuth oauth);

Result<DriveOAuthClient> drive_oauth_client();
Result<QuilmTokens> refresh_drive_tokens(const std::string& refresh_token);

}  // namespace vk
