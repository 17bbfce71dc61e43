// The full-Drive sign-in through the dispatcher, with a stand-in browser on
// PATH (xdg-open) that follows the consent page straight to the redirect.
#include <gtest/gtest.h>

#include <fstream>

#include "command_fixture.h"
#include "fake_browser.h"
#include "network/fake_http.h"
#include "quilm/oauth.h"
#include "rclone/support.h"
#include "storage/settings.h"

namespace vk {
namespace {

using testing_support::CommandFixture;

// Runs the sign-in against a local token server and a scripted browser. The members below are
// initialised before SetUp runs, so the environment already points at them when the base fixture
// starts.
class DriveSignIn : public CommandFixture {
 protected:
  void SetUp() override {
    CommandFixture::SetUp();
    bin_ = dir_ / "bin";
    std::filesystem::create_directories(bin_);
    // The script's folder goes in front of the old PATH so that its xdg-open is found first. The
    // old entries stay, since the script itself calls tools such as seq and cat.
    old_path_ = std::getenv("PATH");
    ::setenv("PATH", (bin_.string() + ":" + old_path_).c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", old_path_.c_str(), 1);
    CommandFixture::TearDown();
  }
  // Writing again replaces the script, so one test can switch from one redirect to another.
  void browser(const std::string& redirect) {
    testing_support::write_fake_browser(bin_, dir_ / "opened", redirect);
  }
  // Gives an empty string when the log does not exist, which is the case until the browser is
  // first opened.
  std::string opened() {
    std::ifstream in(dir_ / "opened");
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }

  // Must stay above token, whose initialiser asks this server for its address.
  test::FakeHttpServer google;
  test::ScopedEnv id{"VELTRIMAK_GOOGLE_CLIENT_ID", "cid"};
  test::ScopedEnv secret{"VELTRIMAK_GOOGLE_CLIENT_SECRET", "csecret"};
  test::ScopedEnv token{"VELTRIMAK_GOOGLE_TOKEN_URL", google.url() + "/token"};
  // Nothing has to listen here: with a fixed redirect, the script notes the consent address
  // without fetching it.
  test::ScopedEnv auth{"VELTRIMAK_GOOGLE_AUTH_URL", "http://127.0.0.1:9/o/oauth2/auth"};
  std::filesystem::path bin_;
  std::string old_path_;
};

TEST_F(DriveSignIn, AConsentGivesTheTokenObjectAndStoresNothing) {
  // The reply has no refresh token, and the answer must then carry an empty string for it.
  google.reply("POST", "/token", 200, R"({"access_token":"at-1","expires_in":3600})");
  browser("code=granted&scope=drive");
  auto first = call("authorize_google_drive");
  ASSERT_TRUE(first.has_value()) << first.error();
  Json tokens = Json::parse(*first);
  // The first 32 characters end inside the second key, so this checks the key order that a parsed
  // object would hide.
  EXPECT_EQ(first->substr(0, 32), R"({"access_token":"at-1","expires_)") << *first;
  EXPECT_EQ(tokens["refresh_token"], "");
  EXPECT_GT(tokens["expires_at"].get<std::int64_t>(), 0);
  // The & on both sides pins the whole scope; a longer one such as drive.file would not match.
  EXPECT_NE(opened().find("&scope=https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fdrive&"), std::string::npos)
      << opened();
  EXPECT_NE(opened().find("client_id=cid&"), std::string::npos) << opened();
  EXPECT_EQ(opened().find("csecret"), std::string::npos) << "the secret reached the browser";
  EXPECT_TRUE(google.requests().at(0).body.starts_with("code=granted&")) << google.requests().at(0).body;

  // Nothing of the link is touched.
  EXPECT_FALSE(get_setting(db(), "quilm_tokens")->has_value());
  auto rows = Statement::prepare(db(), "SELECT COUNT(*) FROM app_settings");
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->step().value(), Step::Row);
  // Counted after the first sign-in, so the comparison at the end shows that the second one adds
  // no settings either.
  const auto before = rows->column_int64(0).value();

  // A second sign-in is a new, independent one.
  test::FakeHttpServer later;
  // The token address is changed between two sign-ins, and the r2 below shows that the second
  // exchange reached the new server.
  test::ScopedEnv point{"VELTRIMAK_GOOGLE_TOKEN_URL", later.url() + "/token"};
  later.reply("POST", "/token", 200, R"({"access_token":"at-2","expires_in":3600,"refresh_token":"r2"})");
  auto second = call("authorize_google_drive");
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ(Json::parse(*second)["refresh_token"], "r2");
  auto again = Statement::prepare(db(), "SELECT COUNT(*) FROM app_settings");
  ASSERT_EQ(again->step().value(), Step::Row);
  EXPECT_EQ(again->column_int64(0).value(), before);
}

TEST_F(DriveSignIn, ARefusalOrAFailedExchangeIsTheReply) {
  browser("error=access_denied");
  auto refused = call("authorize_google_drive");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Google OAuth error: access_denied");
  // A refused consent brings no code, so there is nothing to exchange and the token server must
  // not be asked.
  EXPECT_TRUE(google.requests().empty());

  test::FakeHttpServer refusing;
  test::ScopedEnv point{"VELTRIMAK_GOOGLE_TOKEN_URL", refusing.url() + "/token"};
  refusing.reply("POST", "/token", 400, R"({"error":"invalid_grant"})");
  browser("code=stale");
  auto failed = call("authorize_google_drive");
  ASSERT_FALSE(failed.has_value());
  // The server's reply body is passed on whole after the prefix.
  EXPECT_EQ(failed.error(), R"(Token exchange failed: {"error":"invalid_grant"})");
}

TEST_F(DriveSignIn, ATakenPortEndsTheSignInBeforeTheBrowserOpens) {
  browser("code=granted");
  // The receiver holds the redirect port until the test ends, so the command can't bind it.
  auto holder = OAuthRedirectReceiver::bind();
  ASSERT_TRUE(holder.has_value()) << holder.error();
  auto refused = call("authorize_google_drive");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().starts_with("No se pudo abrir puerto 19284: ")) << refused.error();
  // The script writes this log as its first step, so a missing file means the browser was not
  // started.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "opened")) << "a consent page was opened";
  EXPECT_TRUE(google.requests().empty());
}

}  // namespace
}  // namespace vk
