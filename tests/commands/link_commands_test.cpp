// The account-link commands through the dispatcher, with loopback stand-ins
// for Google and Drive and a browser on PATH (xdg-open) that follows the
// consent page straight to the redirect.
#include <gtest/gtest.h>

#include <fstream>

#include "command_fixture.h"
#include "fake_browser.h"
#include "quilm/account_link.h"
#include "quilm/link_fakes.h"
#include "quilm/session_manager.h"
#include "quilm/tokens.h"
#include "storage/settings.h"

namespace vk {
namespace {

using testing_support::CommandFixture;
using test::ScopedEnv;

constexpr const char* kLastSeen = "2024-05-01T10:00:00+00:00";
// Replies are JSON, so the quotes belong to the expected text.
const std::string kLinked = R"("Cuenta vinculada correctamente")";
// The delimiter `x` is needed because the text itself contains a closing parenthesis followed by a
// quote, which would end a plain raw string.
const std::string kTakenOver = R"x("Cuenta vinculada correctamente (sesión anterior cerrada)")x";

// Gives each test a fake Google with its Drive, a fake browser ahead of the real one, and helpers
// that look at what a link left in the database and on Drive.
class AccountLinkCommands : public CommandFixture {
 protected:
  void SetUp() override {
    CommandFixture::SetUp();
    bin_ = dir_ / "bin";
    std::filesystem::create_directories(bin_);
    tmp_ = dir_ / "tmp";
    std::filesystem::create_directories(tmp_);
    // Temp files that follow TMPDIR land inside this test's own folder, so tokens kept aside by
    // one test are not found by another.
    tmpdir_.emplace("TMPDIR", tmp_.string());
    // The test's folder comes first so that its `xdg-open` wins, and the old PATH is kept behind
    // it for ordinary tools.
    path_.emplace("PATH", bin_.string() + ":" + std::getenv("PATH"));
  }
  // The scoped variables end before the base fixture is torn down, last set first.
  void TearDown() override {
    path_.reset();
    tmpdir_.reset();
    CommandFixture::TearDown();
  }

  // Each call writes the browser script again, so a test can change what the next consent returns.
  // `redirect` is either the follow-the-page mode or the query sent back, such as "code=c-2" or
  // "error=access_denied". The address it was given is recorded in `opened`.
  void browser(const std::string& redirect) {
    testing_support::write_fake_browser(bin_, dir_ / "opened", redirect);
  }
  std::string opened() { return test::read_file(dir_ / "opened"); }

  Answer link(const std::string& command, const std::string& device = "dev-1") {
    return call(command, Json{{"deviceId", device}}.dump());
  }
  // An absent setting and a failed read both come back empty, but the failed read also marks the
  // test as failed.
  std::optional<std::string> setting(const std::string& key) {
    auto value = get_setting(db(), key);
    EXPECT_TRUE(value) << value.error();
    return value ? *value : std::nullopt;
  }
  // Reads the column directly, past the token functions, so a test sees the stored form and not
  // the decrypted one. No row, a failed step and a null value all give an empty string.
  std::string raw_tokens_row() {
    auto row = Statement::prepare(db(), "SELECT value FROM app_settings WHERE key = 'quilm_tokens'");
    EXPECT_TRUE(row.has_value());
    if (!row || row->step().value_or(Step::Done) != Step::Row) return "";
    return row->column_text(0).value_or("");
  }
  // Puts a session on Drive under the hash of another device id, which is what makes a link from
  // "dev-1" a conflict.
  void put_other_session(const std::string& client = "Bob-PC") {
    google.drive.put("session_active.json",
                     active_session_text(ActiveSession{1, sha256_full_hex("dev-other"), "bob@example.com", client,
                                                       kLastSeen, "old-token"}));
  }
  // Fetches the file anew on each call, so it shows the state at that moment. It is empty when the
  // file is absent or cannot be parsed.
  std::optional<ActiveSession> session() {
    auto text = google.drive_file("session_active.json");
    if (!text) return std::nullopt;
    auto parsed = parse_active_session(*text);
    return parsed ? std::optional<ActiveSession>(*parsed) : std::nullopt;
  }

  test::FakeGoogle google;
  std::filesystem::path bin_;
  std::filesystem::path tmp_;
  std::optional<ScopedEnv> tmpdir_;
  std::optional<ScopedEnv> path_;
  // Fixed computer and user names, matching the client `HERE-ana` that the relink test stores.
  ScopedEnv computer_{"COMPUTERNAME", "HERE"};
  ScopedEnv user_{"USERNAME", "ana"};
};

TEST_F(AccountLinkCommands, AFirstLinkStoresTheTokensEncryptedAndTheAddress) {
  google.grant("at-1", "ana@example.com");
  // The code is given percent-encoded. Decoded once it is 4/0A-c+1, and encoding that for the
  // exchange gives 4%2F0A-c%2B1 again. Without decoding, the exchange would carry
  // 4%252F0A-c%252B1.
  google.consent_code("4%2F0A-c%2B1");
  browser(testing_support::kFollowConsent);
  test::LogCapture log;
  const auto before = unix_now_secs();
  auto reply = link("quilm_authorize");
  const std::string lines = log.text();
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(*reply, kLinked);
  EXPECT_NE(opened().find("&scope=https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fdrive.appdata&"), std::string::npos)
      << opened();
  // Through the consent page: its state came back, the code was decoded
  // once, and the token endpoint took the verifier of the challenge.
  const std::string exchange = google.google_requests().at(1).body;
  EXPECT_TRUE(exchange.starts_with("code=4%2F0A-c%2B1&")) << exchange;
  const std::string state = test::query_param(opened(), "state");
  // An empty text is found in any string, so the log check below would mean nothing without a real
  // state.
  ASSERT_FALSE(state.empty());
  EXPECT_EQ(lines.find(state), std::string::npos) << "the state was logged: " << lines;
  // The exchange body is form data. The "?" in front makes it look like an address query, so the
  // same helper can pick the verifier out of it.
  EXPECT_EQ(lines.find(test::query_param("?" + exchange, "code_verifier")), std::string::npos) << lines;
  EXPECT_NE(test::line_with(lines, "Abriendo URL en navegador"), "") << lines;
  const auto stamped = setting("quilm_linked_at");
  ASSERT_TRUE(stamped);
  // The time is stored as text in whole seconds. Five seconds of slack allow for the browser and
  // the requests.
  EXPECT_NEAR(std::stoll(*stamped), before, 5);

  const std::string row = raw_tokens_row();
  // The prefix marks an encrypted value, and the next check makes sure the access token cannot be
  // read in it.
  EXPECT_TRUE(row.starts_with("ENC:")) << row;
  EXPECT_EQ(row.find("at-1"), std::string::npos);
  auto tokens = load_quilm_tokens(db());
  ASSERT_TRUE(tokens);
  EXPECT_EQ(tokens->access_token, "at-1");
  EXPECT_EQ(tokens->refresh_token, "r-1");
  EXPECT_EQ(setting("quilm_google_email"), "ana@example.com");
  EXPECT_EQ(setting("quilm_reauth_required"), "false");
  ASSERT_TRUE(session());
  EXPECT_EQ(session()->device_id_hash, sha256_full_hex("dev-1"));
  const std::string linked = test::line_with(lines, "Quilm: cuenta vinculada — ana@example.com");
  EXPECT_NE(linked.find("zadurivud_ivo::commands"), std::string::npos) << lines;
}

TEST_F(AccountLinkCommands, ARelinkFromThisDeviceSucceeds) {
  // The stored session has this device's hash, so it is not a conflict and the plain command may
  // replace it.
  google.drive.put("session_active.json",
                   active_session_text(ActiveSession{1, sha256_full_hex("dev-1"), "ana@example.com", "HERE-ana",
                                                     kLastSeen, "old-token"}));
  google.grant("at-2", "ana@example.com");
  browser("code=c-2");
  auto reply = link("quilm_authorize");
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(*reply, kLinked);
  // A link starts a new session even on the same device, so the old session token must be gone.
  EXPECT_NE(session()->session_token, "old-token");
  EXPECT_EQ(load_quilm_tokens(db())->access_token, "at-2");
}

TEST_F(AccountLinkCommands, AnotherDevicesLinkIsReportedAsJsonAndTheTakeoverCompletesIt) {
  ASSERT_TRUE(set_setting(db(), "quilm_google_email", "old@example.com"));
  // Quotes, backslashes and a bar in the name show that the error is built with proper JSON
  // escaping.
  const std::string client = "Bob \"the\" C:\\PC|2";
  put_other_session(client);
  google.grant("at-3", "ana@example.com", "r-3");
  browser("code=c-3");

  auto refused = link("quilm_authorize");
  ASSERT_FALSE(refused);
  // The whole text is compared, so field order counts as well as content. The page receives an
  // error that is itself a JSON object.
  EXPECT_EQ(refused.error(), std::string(R"({"error":"SESSION_EXISTS","email":"bob@example.com","device":"Bob \"the\" C:\\PC|2","last_seen":")") +
                                 kLastSeen + "\"}");
  const Json conflict = Json::parse(refused.error());
  EXPECT_EQ(conflict["device"], client);
  // A refused link leaves the database and the Drive session as they were; the new tokens are only
  // set aside in the pending file.
  EXPECT_TRUE(raw_tokens_row().empty());
  EXPECT_EQ(setting("quilm_google_email"), "old@example.com");
  EXPECT_TRUE(std::filesystem::exists(pending_tokens_path()));
  EXPECT_EQ(session()->device_id_hash, sha256_full_hex("dev-other"));

  // The takeover uses the tokens kept aside; a second consent would give at-new.
  google.grant("at-new", "ana@example.com");
  // With the record of the first consent removed, its reappearance would show that the browser was
  // opened again.
  std::filesystem::remove(dir_ / "opened");
  test::LogCapture log;
  auto reply = link("quilm_authorize_force");
  const std::string lines = log.text();
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(*reply, kTakenOver);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "opened")) << "the browser was opened";
  // The takeover uses up the pending file, and the stored token is at-3 from the refused attempt.
  EXPECT_FALSE(std::filesystem::exists(pending_tokens_path()));
  EXPECT_EQ(load_quilm_tokens(db())->access_token, "at-3");
  EXPECT_EQ(setting("quilm_google_email"), "ana@example.com");
  EXPECT_EQ(session()->device_id_hash, sha256_full_hex("dev-1"));
  // The device that lost its session is told through a queued command on Drive.
  auto queue = Json::parse(google.drive_file("command_queue.json").value());
  ASSERT_EQ(queue["commands"].size(), 1u);
  EXPECT_EQ(queue["commands"][0]["type"], "force_logout");
  EXPECT_NE(lines.find("Quilm: cuenta vinculada (forzado) — ana@example.com"), std::string::npos) << lines;
  // This device knows the entry as its own, so its poller leaves it queued.
  const Json payload = Json::parse(queue["commands"][0]["payload"].get<std::string>());
  // `payload` is JSON text inside JSON, so it was parsed a second time to reach the new session
  // token.
  EXPECT_EQ(own_logout_tokens(db()), std::vector<std::string>{payload["new_session_token"].get<std::string>()});
  EXPECT_TRUE(setting("quilm_linked_at"));
}

TEST_F(AccountLinkCommands, AFailedSecondAddressLookUpStillLinks) {
  for (const std::string command : {"quilm_authorize", "quilm_authorize_force"}) {
    // A separate fake for each pass starts with an empty Drive and its own count of look-ups.
    test::FakeGoogle fresh;
    ASSERT_TRUE(set_setting(db(), "quilm_google_email", "old@example.com"));
    fresh.grant("at-" + command, "ana@example.com");
    fresh.limit_about(1);  // the flow's own look-up only
    browser("code=c");
    test::LogCapture log;
    auto reply = link(command);
    const std::string lines = log.text();
    ASSERT_TRUE(reply) << command << ": " << reply.error();
    // The forced command answers with the takeover text even though no earlier session existed
    // here.
    EXPECT_EQ(*reply, command == "quilm_authorize" ? kLinked : kTakenOver);
    EXPECT_EQ(load_quilm_tokens(db())->access_token, "at-" + command);
    // Only the second look-up writes the address and logs the linked line, so when it fails the
    // old address stays and the line is absent.
    EXPECT_EQ(setting("quilm_google_email"), "old@example.com") << command;
    EXPECT_EQ(lines.find("Quilm: cuenta vinculada"), std::string::npos) << lines;
  }
}

TEST_F(AccountLinkCommands, FailuresAreRepliedUnchanged) {
  struct Case {
    const char* name;
    std::string command;
    std::string args;
    std::string redirect;
    std::string pending;  // the pending-tokens file, when not empty
    std::string error_start;
  };
  const Case cases[] = {
      {"no device id", "quilm_authorize", "{}", "", "",
       "invalid args `deviceId` for command `quilm_authorize`: command quilm_authorize missing required key deviceId"},
      {"a device id that is not a text", "quilm_authorize_force", R"({"deviceId":5})", "", "",
       "invalid args `deviceId` for command `quilm_authorize_force`: "},
      {"the user refuses", "quilm_authorize", R"({"deviceId":"d"})", "error=access_denied", "",
       "Google OAuth error: access_denied"},
      {"the takeover is refused", "quilm_authorize_force", R"({"deviceId":"d"})", "error=nope", "",
       "Google OAuth error: nope"},
      {"a pending file that is not a token record", "quilm_authorize_force", R"({"deviceId":"d"})", "", "[1,2]",
       "Error parseando tokens temporales: "},
  };
  // A grant stands ready, so none of the cases fails merely for want of tokens.
  google.grant("at", "ana@example.com");
  for (const Case& c : cases) {
    browser(c.redirect);
    if (!c.pending.empty()) test::write_file(pending_tokens_path(), c.pending);
    auto reply = call(c.command, c.args);
    ASSERT_FALSE(reply) << c.name;
    // Only the start is compared, because some messages end with the parser's own words.
    EXPECT_TRUE(reply.error().starts_with(c.error_start)) << c.name << ": " << reply.error();
    EXPECT_TRUE(raw_tokens_row().empty()) << c.name;
    EXPECT_FALSE(google.drive_file("session_active.json")) << c.name;
    // The pending file is removed so that it cannot feed the next case.
    std::filesystem::remove(pending_tokens_path());
  }
}

}  // namespace
}  // namespace vk
