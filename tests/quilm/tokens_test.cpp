#include "quilm/tokens.h"

#include <gtest/gtest.h>

#include "crypto/crypto.h"
#include "network/fake_http.h"
#include "quilm/account_link.h"
#include "rclone/support.h"
#include "storage/settings.h"

namespace vk {
namespace {

using test::ScopedEnv;

std::optional<std::string> stored(Database& db, const std::string& key) {
  auto value = get_setting(db, key);
  EXPECT_TRUE(value.has_value()) << value.error();
  return value ? *value : std::nullopt;
}

// A real database with the local key set, a stored link and a loopback
// token endpoint standing in for Google.
class TokenGuard : public testing::Test {
 protected:
  void SetUp() override {
    init_crypto(std::string(64, 'b'));
    auto opened = open_database(dir.path() / "veltrimak.db");
    ASSERT_TRUE(opened.has_value()) << opened.error();
    db = make_shared_db(std::move(*opened));
  }
  Database& conn() { return db->db; }

  test::TempDir dir;
  test::FakeHttpServer google;
  ScopedEnv id{"VELTRIMAK_GOOGLE_CLIENT_ID", "client"};
  ScopedEnv secret{"VELTRIMAK_GOOGLE_CLIENT_SECRET", "secret"};
  ScopedEnv url{"VELTRIMAK_GOOGLE_TOKEN_URL", google.url() + "/token"};
  ScopedEnv tmp{"TMPDIR", dir.path().string()};
  SharedDbPtr db;
};

TEST_F(TokenGuard, AValidTokenIsUsedWithoutAsking) {
  const QuilmTokens tokens{"still-good", "rt", unix_now_secs() + 3600};
  auto token = ensure_quilm_access_token(*db, tokens);
  ASSERT_TRUE(token.has_value()) << token.error();
  EXPECT_EQ(*token, "still-good");
  EXPECT_TRUE(google.requests().empty());
}

TEST_F(TokenGuard, AnExpiredTokenIsRefreshedAndTheNewOneStoredEncrypted) {
  google.reply("POST", "/token", 200, R"({"access_token":"fresh-at","expires_in":3600})");
  // Inside the renewal margin counts as expired.
  const QuilmTokens expired{"old-at", "the-rt", unix_now_secs() + 30};
  save_quilm_tokens(conn(), expired);
  ASSERT_EQ(stored(conn(), "quilm_reauth_required"), "false");

  auto token = ensure_quilm_access_token(*db, expired);
  ASSERT_TRUE(token.has_value()) << token.error();
  EXPECT_EQ(*token, "fresh-at");
  ASSERT_EQ(google.requests().size(), 1u);
  EXPECT_NE(google.requests()[0].body.find("refresh_token=the-rt"), std::string::npos);

  auto reloaded = load_quilm_tokens(conn());
  ASSERT_TRUE(reloaded.has_value());
  EXPECT_EQ(reloaded->access_token, "fresh-at");
  EXPECT_EQ(reloaded->refresh_token, "the-rt");
  EXPECT_GT(reloaded->expires_at, unix_now_secs() + 3000);

  // On disk the record is never in clear.
  auto raw = Statement::prepare(conn(), "SELECT value FROM app_settings WHERE key = 'quilm_tokens'");
  ASSERT_TRUE(raw.has_value());
  ASSERT_EQ(raw->step().value(), Step::Row);
  const std::string text = raw->column_text(0).value();
  EXPECT_TRUE(text.starts_with("ENC:")) << text;
  EXPECT_EQ(text.find("fresh-at"), std::string::npos);
}

TEST_F(TokenGuard, LosingTheLinkClearsItAndAsksForARelink) {
  struct Case {
    const char* name;
    std::string refresh_token;
    int status;
    std::string body;
    std::string error;
    bool link_kept;
  };
  const Case cases[] = {
      {"no refresh token", "", 200, "{}", "QUILM_RELINK_REQUIRED", false},
      {"refresh refused", "rt", 400, R"({"error":"invalid_grant"})", "QUILM_RELINK_REQUIRED",
       false},
      // A passing server fault must not cost the user the link.
      {"server fault", "rt", 500, R"({"error":"backend"})", "", true},
  };
  for (const Case& c : cases) {
    test::FakeHttpServer server;
    ScopedEnv point{"VELTRIMAK_GOOGLE_TOKEN_URL", server.url() + "/token"};
    server.reply("POST", "/token", c.status, c.body);
    const QuilmTokens expired{"old-at", c.refresh_token, unix_now_secs() - 10};
    save_quilm_tokens(conn(), expired);
    ASSERT_TRUE(set_setting(conn(), "quilm_google_email", "me@example.com").has_value());
    test::write_file(pending_tokens_path(), "{}");

    auto token = ensure_quilm_access_token(*db, expired);
    ASSERT_FALSE(token.has_value()) << c.name;
    if (!c.error.empty()) {
      EXPECT_EQ(token.error(), c.error) << c.name;
    }
    EXPECT_EQ(load_quilm_tokens(conn()).has_value(), c.link_kept) << c.name;
    EXPECT_EQ(stored(conn(), "quilm_reauth_required"), c.link_kept ? "false" : "true") << c.name;
    EXPECT_EQ(stored(conn(), "quilm_google_email").has_value(), c.link_kept) << c.name;
    EXPECT_EQ(std::filesystem::exists(pending_tokens_path()), c.link_kept) << c.name;
  }
}

TEST_F(TokenGuard, AStoredRecordThatIsNotATokenMeansNotLinked) {
  ASSERT_TRUE(set_setting(conn(), "quilm_tokens", "not a token record").has_value());
  EXPECT_FALSE(load_quilm_tokens(conn()).has_value());
}

int g_backups_started = 0;
bool count_backup(Database&, const QuilmTokens&) {
  ++g_backups_started;
  return true;
}

TEST_F(TokenGuard, ConfigBackupOnlyWhileLinkedAndAtMostOncePerMinute) {
  set_config_backup_starter(&count_backup);
  g_backups_started = 0;

  trigger_config_backup(conn());
  EXPECT_EQ(g_backups_started, 0) << "no link: nothing to back up to";

  save_quilm_tokens(conn(), QuilmTokens{"at", "rt", unix_now_secs() + 3600});
  ASSERT_TRUE(set_setting(conn(), "config_backup_enabled", "false").has_value());
  trigger_config_backup(conn());
  EXPECT_EQ(g_backups_started, 0) << "switched off by the user";

  ASSERT_TRUE(set_setting(conn(), "config_backup_enabled", "true").has_value());
  trigger_config_backup(conn());
  trigger_config_backup(conn());
  EXPECT_EQ(g_backups_started, 1) << "a second change within 60 s starts nothing";
  set_config_backup_starter(nullptr);
}

}  // namespace
}  // namespace vk
