/*
 * Checks how saved tokens are kept, renewed and dropped, against a real database and a loopback
 * token endpoint. The usual path is to save a record with a chosen number of seconds left, ask for
 * an access token, then compare what came back with the requests the endpoint saw and the settings
 * left behind. The link is more than the token record: a relink flag, the account email and a
 * pending file go with it, so the cases look at those too. The last cases cover state that has its
 * own limits: the backup starter with its one-minute interval and the list of logout tokens.
 */
#include "quilm/tokens.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "crypto/crypto.h"
#include "network/fake_http.h"
#include "quilm/account_link.h"
#include "rclone/support.h"
#include "storage/settings.h"

namespace vk {
namespace {

using test::ScopedEnv;

// An absent key and a failed read both come back as nullopt, but the failed read also marks the
// test as failed, so a comparison with nullopt cannot pass quietly on a database error.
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
    // The saved record is expected to be encrypted, so the key is in place before a test can write
    // one.
    init_crypto(std::string(64, 'b'));
    auto opened = open_database(dir.path() / "veltrimak.db");
    // A fatal failure here makes gtest skip the test body, which would otherwise dereference an
    // empty db.
    ASSERT_TRUE(opened.has_value()) << opened.error();
    db = make_shared_db(std::move(*opened));
  }
  Database& conn() { return db->db; }

  // Declaration order matters: url and tmp are initialised from google and dir, so those two must
  // come first. Destruction runs backwards, which lets go of this handle on the database before
  // its directory goes.
  test::TempDir dir;
  test::FakeHttpServer google;
  ScopedEnv id{"VELTRIMAK_GOOGLE_CLIENT_ID", "client"};
  ScopedEnv secret{"VELTRIMAK_GOOGLE_CLIENT_SECRET", "secret"};
  ScopedEnv url{"VELTRIMAK_GOOGLE_TOKEN_URL", google.url() + "/token"};
  ScopedEnv tmp{"TMPDIR", dir.path().string()};
  SharedDbPtr db;
};

TEST_F(TokenGuard, AValidTokenIsUsedWithoutAsking) {
  // An hour left is far outside the 60 s renewal margin, so the answer has to come from the record
  // alone.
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
  // Saving a link also writes the relink flag as "false", the value later cases expect wherever
  // the link survives.
  ASSERT_EQ(stored(conn(), "quilm_reauth_required"), "false");

  auto token = ensure_quilm_access_token(*db, expired);
  ASSERT_TRUE(token.has_value()) << token.error();
  EXPECT_EQ(*token, "fresh-at");
  ASSERT_EQ(google.requests().size(), 1u);
  EXPECT_NE(google.requests()[0].body.find("refresh_token=the-rt"), std::string::npos);

  auto reloaded = load_quilm_tokens(conn());
  ASSERT_TRUE(reloaded.has_value());
  EXPECT_EQ(reloaded->access_token, "fresh-at");
  // The endpoint's reply holds no refresh token, so the old one has to be carried into the new
  // record; losing it would make the next renewal impossible.
  EXPECT_EQ(reloaded->refresh_token, "the-rt");
  // The new expiry is now plus the 3600 s of expires_in; asking for more than 3000 leaves ten
  // minutes of slack for a slow run.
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
  // An empty error means the text is not compared. link_kept decides four checks at once: record,
  // relink flag, email and pending file.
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
    // A fresh server per case keeps replies and requests from carrying over to the next one.
    test::FakeHttpServer server;
    ScopedEnv point{"VELTRIMAK_GOOGLE_TOKEN_URL", server.url() + "/token"};
    server.reply("POST", "/token", c.status, c.body);
    const QuilmTokens expired{"old-at", c.refresh_token, unix_now_secs() - 10};
    // Saved anew in each round, because the cases before may have removed the record and set the
    // relink flag to "true".
    save_quilm_tokens(conn(), expired);
    // The email and the pending file are planted so that their removal can be seen; without them
    // the cleared cases would pass with nothing to clear.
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

// The starter is a plain function with no state of its own, so the count lives outside it and is
// set to zero when the test begins.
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
  // This first call must start a backup although two calls came just before it: attempts turned
  // down for want of a link or by the setting do not use up the minute.
  trigger_config_backup(conn());
  trigger_config_backup(conn());
  EXPECT_EQ(g_backups_started, 1) << "a second change within 60 s starts nothing";
  // The starter would outlive this test, so it is taken out again.
  set_config_backup_starter(nullptr);
}

}  // namespace
}  // namespace vk

namespace vk {
namespace {

// The edges are whole seconds: a case that starts just after a second begins
// reads the same second when it checks as when it saved.
void start_of_a_second() {
  const auto now = std::chrono::system_clock::now();
  // At 03.400 this rounds up to 04 and wakes at about 04.005, leaving some 995 ms before the
  // second changes.
  std::this_thread::sleep_until(std::chrono::ceil<std::chrono::seconds>(now) + std::chrono::milliseconds(5));
}

TEST_F(TokenGuard, ThePollersTokenStepAtEachEdge) {
  struct Case {
    const char* name;
    std::int64_t left;  // seconds before expiry
    std::string refresh_token;
    int status;  // of the token endpoint
    std::string body;
    std::optional<std::string> token;  // what the poller gets
    std::string warn;                  // the WARN line, empty for none
    bool linked_after;
    std::optional<std::string> reauth_after;
  };
  const std::string fresh = R"({"access_token":"fresh","expires_in":3600})";
  // The first two rows sit on either side of the margin: 61 s left hands out the stored token,
  // exactly 60 already renews it.
  const Case cases[] = {
      {"61 s left", 61, "rt", 200, fresh, "stored", "", true, "false"},
      {"60 s left", 60, "rt", 200, fresh, "fresh", "", true, "false"},
      {"empty refresh token", 10, "", 200, fresh, std::nullopt, "Quilm poller: refresh token vacío", false, "true"},
      {"revoked", 10, "rt", 400, R"({"error":"invalid_grant"})", std::nullopt,
       "Quilm poller: re-vinculación requerida tras refresh inválido", false, "true"},
      {"server error", 10, "rt", 500, "down", std::nullopt,
       "Quilm poller: error refrescando token: Token refresh failed: down", true, "false"},
  };
  for (const Case& c : cases) {
    test::FakeHttpServer endpoint;
    ScopedEnv point("VELTRIMAK_GOOGLE_TOKEN_URL", endpoint.url() + "/token");
    endpoint.reply("POST", "/token", c.status, c.body);
    // Waits after the server is up, so that its start does not eat into the second shared by the
    // save and the check.
    start_of_a_second();
    save_quilm_tokens(conn(), QuilmTokens{"stored", c.refresh_token, unix_now_secs() + c.left});
    // Capturing starts after the save and the text is copied right after the call, so the lines
    // belong to the poller's step.
    test::LogCapture log;
    auto token = poller_access_token(*db);
    const std::string lines = log.text();
    EXPECT_EQ(token, c.token) << c.name;
    if (c.warn.empty()) {
      EXPECT_EQ(lines.find("WARN"), std::string::npos) << c.name << ": " << lines;
    } else {
      EXPECT_NE(lines.find(c.warn), std::string::npos) << c.name << ": " << lines;
      EXPECT_NE(lines.find("zadurivud_ivo::quilm::poller"), std::string::npos) << c.name << ": " << lines;
    }
    auto after = load_quilm_tokens(conn());
    EXPECT_EQ(after.has_value(), c.linked_after) << c.name;
    if (after && c.status == 500) {
      EXPECT_EQ(after->access_token, "stored") << "left for the next cycle";
    }
    EXPECT_EQ(stored(conn(), "quilm_reauth_required"), c.reauth_after) << c.name;
    // The condition reads as (left > 60 or no refresh token) ? 0 : 1. Refused and failed renewals
    // also expect exactly one request, so nothing is retried within a call.
    EXPECT_EQ(endpoint.requests().size(), c.left > 60 || c.refresh_token.empty() ? 0u : 1u) << c.name;
  }
  // Without a link: nothing asked, nothing logged.
  clear_quilm_local_state(conn(), false);
  // Created after the link is cleared, so anything the clearing logs is not counted against the
  // poller.
  test::LogCapture log;
  EXPECT_EQ(poller_access_token(*db), std::nullopt);
  EXPECT_EQ(log.text(), "");
}

TEST_F(TokenGuard, OwnLogoutTokensKeepTheLastTwentyAndSurviveAnUnlink) {
  // Of t0 to t22 the oldest three fall out, which leaves t3 at the front and t22 at the back.
  for (int i = 0; i < 23; ++i) ASSERT_TRUE(remember_own_logout_token(conn(), "t" + std::to_string(i)));
  auto tokens = own_logout_tokens(conn());
  ASSERT_EQ(tokens.size(), 20u);
  EXPECT_EQ(tokens.front(), "t3");
  EXPECT_EQ(tokens.back(), "t22");
  ASSERT_TRUE(store_linked_at(conn(), 1700000000));
  clear_quilm_local_state(conn(), false);
  EXPECT_EQ(own_logout_tokens(conn()).size(), 20u);
  EXPECT_EQ(linked_at(conn()), 1700000000);
  // Text that is not a number reads as no date at all.
  ASSERT_TRUE(set_setting(conn(), "quilm_linked_at", "soon"));
  EXPECT_EQ(linked_at(conn()), std::nullopt);
}

}  // namespace
}  // namespace vk
