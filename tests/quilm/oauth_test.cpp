/*
 * Checks where the OAuth client's id and secret come from and how stored Google tokens are
 * refreshed. The client tests mix environment variables with a settings file in a temporary folder
 * and look at which source wins. The refresh tests send real HTTP requests to a loopback server,
 * whose address reaches the code through an environment variable, then compare the recorded form
 * and the returned tokens or error text. The variables have to be set before the call under test.
 */
#include "quilm/oauth.h"

#include <gtest/gtest.h>

#include <chrono>

#include "network/fake_http.h"
#include "network/reply_limits.h"
#include "rclone/support.h"

namespace vk {
namespace {

using test::ScopedEnv;

// Whole seconds, the unit of the tokens' expiry time.
std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST(OAuthClient, EnvironmentThenFileThenAClearError) {
  struct Case {
    const char* name;
    // No value leaves the variable unset, while an empty string sets it to nothing; both must lead
    // to the file.
    std::optional<std::string> id, secret;
    std::optional<std::string> file;  // oauth_client.json content
    std::string want_id;              // empty: an error is expected
    std::string error_part;
  };
  // The environment counts only as a pair: with an id but no secret, both values come from the
  // file, as "file-id" in the second row shows. A file that exists but lacks a usable secret is an
  // error of its own, apart from having no file.
  const Case cases[] = {
      {"environment wins", "env-id", "env-secret", R"({"client_id":"f","client_secret":"g"})",
       "env-id", ""},
      {"half an environment falls back to the file", "env-id", std::nullopt,
       R"({"client_id":"file-id","client_secret":"file-secret"})", "file-id", ""},
      {"empty variables count as unset", "", "", R"({"client_id":"file-id","client_secret":"s"})",
       "file-id", ""},
      {"nothing anywhere", std::nullopt, std::nullopt, std::nullopt, "",
       "VELTRIMAK_GOOGLE_CLIENT_ID"},
      {"file without a secret", std::nullopt, std::nullopt, R"({"client_id":"file-id"})", "",
       "no es válido"},
      {"file that is not JSON", std::nullopt, std::nullopt, "client_secret=hunter2", "",
       "no es válido"},
      {"secret of the wrong type", std::nullopt, std::nullopt,
       R"({"client_id":"i","client_secret":7})", "", "no es válido"},
  };
  for (const Case& c : cases) {
    test::TempDir dir;
    ScopedEnv id("VELTRIMAK_GOOGLE_CLIENT_ID", c.id);
    ScopedEnv secret("VELTRIMAK_GOOGLE_CLIENT_SECRET", c.secret);
    if (c.file) test::write_file(dir / "oauth_client.json", *c.file);
    auto config = oauth_client_config_from(dir.path());
    if (c.want_id.empty()) {
      ASSERT_FALSE(config.has_value()) << c.name;
      EXPECT_NE(config.error().find(c.error_part), std::string::npos) << c.name << config.error();
      // The error must not repeat what the file holds, since a broken file may still contain the
      // secret.
      EXPECT_EQ(config.error().find("hunter2"), std::string::npos) << c.name;
    } else {
      ASSERT_TRUE(config.has_value()) << c.name << ": " << config.error();
      EXPECT_EQ(config->client_id, c.want_id) << c.name;
      // Neither source gives a redirect address, so it has to be this fixed one in every
      // successful row.
      EXPECT_EQ(config->redirect_uri, "http://localhost:19284") << c.name;
    }
  }
}

// Every case runs against a loopback token endpoint with the client set in
// the environment.
class TokenRefresh : public testing::Test {
 protected:
  test::FakeHttpServer google;
  ScopedEnv id{"VELTRIMAK_GOOGLE_CLIENT_ID", "the id"};
  // Made of characters that have a meaning in a form, so a missing escape would change the posted
  // body.
  ScopedEnv secret{"VELTRIMAK_GOOGLE_CLIENT_SECRET", "s&cr=t/+"};
  ScopedEnv url{"VELTRIMAK_GOOGLE_TOKEN_URL", google.url() + "/token"};
};

TEST_F(TokenRefresh, PostsTheFormAndKeepsTheOldRefreshTokenWhenNoneComesBack) {
  google.reply("POST", "/token", 200, R"({"access_token":"new-at","expires_in":3599,"x":1})");
  const std::int64_t before = unix_now();
  // The space and slash check the encoding of the sent token; the same text must come back
  // unencoded as the kept refresh token.
  auto tokens = refresh_google_tokens("old rt/1");
  ASSERT_TRUE(tokens.has_value()) << tokens.error();
  EXPECT_EQ(tokens->access_token, "new-at");
  EXPECT_EQ(tokens->refresh_token, "old rt/1");
  EXPECT_GE(tokens->expires_at, before + 3599);
  // Read after the call, so together with the time taken before it the expiry is bracketed without
  // any allowance.
  EXPECT_LE(tokens->expires_at, unix_now() + 3599);

  auto seen = google.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].content_type, "application/x-www-form-urlencoded");
  EXPECT_EQ(seen[0].body,
            "refresh_token=old+rt%2F1&client_id=the+id&client_secret=s%26cr%3Dt%2F%2B"
            "&grant_type=refresh_token");
}

TEST_F(TokenRefresh, ANewRefreshTokenReplacesTheOldOne) {
  google.reply("POST", "/token", 200,
               R"({"access_token":"a","expires_in":60,"refresh_token":"rotated"})");
  auto tokens = refresh_google_tokens("old");
  ASSERT_TRUE(tokens.has_value()) << tokens.error();
  EXPECT_EQ(tokens->refresh_token, "rotated");
}

TEST_F(TokenRefresh, RefusalsAndBadRepliesHaveTheirOwnTexts) {
  struct Case {
    int status;
    std::string body;
    std::string error;  // exact, or the prefix when `prefix_only`
    bool prefix_only;
  };
  // A refusal that mentions "invalid_grant" gives the fixed relink text, even with a 401 and a
  // body that isn't JSON; other refusals quote the body, which may be empty. In the last row the
  // token alone fills the size limit, so the JSON around it takes the reply over.
  const Case cases[] = {
      {400, R"({"error": "invalid_grant", "error_description": "Bad Request"})",
       "QUILM_RELINK_REQUIRED", false},
      {401, "invalid_grant somewhere in text", "QUILM_RELINK_REQUIRED", false},
      {400, R"({"error":"invalid_client"})", R"(Token refresh failed: {"error":"invalid_client"})",
       false},
      {503, "", "Token refresh failed: ", false},
      {200, R"({"access_token":"a"})", "Parse error: ", true},
      {200, "not json", "Parse error: ", true},
      {200, R"({"access_token":"a","expires_in":"60"})", "Parse error: ", true},
      {200,
       R"({"access_token":")" + std::string(kAccountReplyMaxBytes, 'a') + R"(","expires_in":60})",
       "HTTP error: respuesta demasiado grande", true},
  };
  for (const Case& c : cases) {
    test::FakeHttpServer server;
    // Replaces the fixture's address for this row, so that each reply comes from a fresh server.
    ScopedEnv to(std::string("VELTRIMAK_GOOGLE_TOKEN_URL"), server.url() + "/token");
    server.reply("POST", "/token", c.status, c.body);
    auto tokens = refresh_google_tokens("rt");
    ASSERT_FALSE(tokens.has_value()) << c.body;
    if (c.prefix_only)
      EXPECT_TRUE(tokens.error().starts_with(c.error)) << tokens.error();
    else
      EXPECT_EQ(tokens.error(), c.error);
  }
}

TEST_F(TokenRefresh, NoReplyIsAnHttpError) {
  ScopedEnv closed("VELTRIMAK_GOOGLE_TOKEN_URL", test::closed_loopback_url() + "/token");
  auto tokens = refresh_google_tokens("rt");
  ASSERT_FALSE(tokens.has_value());
  EXPECT_TRUE(tokens.error().starts_with("HTTP error: ")) << tokens.error();
}

TEST_F(TokenRefresh, WithoutAClientNothingIsSent) {
  // Hides the fixture's id but leaves its secret, and half a pair is not enough. The reply
  // prepared below would make the refresh succeed if a request were sent after all.
  ScopedEnv no_id("VELTRIMAK_GOOGLE_CLIENT_ID", std::nullopt);
  // The test program's folder holds no oauth_client.json.
  google.reply("POST", "/token", 200, R"({"access_token":"a","expires_in":60})");
  auto tokens = refresh_google_tokens("rt");
  ASSERT_FALSE(tokens.has_value());
  EXPECT_NE(tokens.error().find("cliente OAuth de Google"), std::string::npos) << tokens.error();
  EXPECT_TRUE(google.requests().empty());
}

}  // namespace
}  // namespace vk
