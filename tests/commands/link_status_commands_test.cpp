/*
 * Checks the commands that report a link, hand out its tokens and publish a pairing code on Drive.
 * Tokens go straight into the settings table with a chosen expiry, and loopback fakes stand in for
 * Drive and the token endpoint. That expiry decides the path: a distant one goes directly to
 * Drive, a near one renews at the token endpoint first. The fakes' request lists show which
 * servers were asked and with which token.
 */
#include "commands/link_status_commands.h"

#include <time.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <regex>

#include "command_fixture.h"
#include "quilm/fake_drive.h"
#include "quilm/tokens.h"
#include "rclone/support.h"
#include "storage/settings.h"

namespace vk {
namespace {

using test::DriveStep;
using test::ScopedEnv;
using testing_support::CommandFixture;

// Computed here from the rule itself, not through the code under test.
std::string code_at(std::int64_t t) {
  // The cast keeps the low 32 bits, the remainder is 0 to 899999, and the offset makes it 100000
  // to 999999, so the code has six digits without padding. For 1765000000 the remainder is 100000
  // and the code is 200000.
  return std::to_string(static_cast<std::uint32_t>(t) % 900000u + 100000u);
}

// Members are built in the order they are declared, so both servers have to stand above the
// variables that take their addresses.
class LinkCommands : public CommandFixture {
 protected:
  // Stores a record through the real save function and reads it back at once, so a failed save
  // shows here. ASSERT leaves only this helper, but the test is still marked as failed.
  void link(std::int64_t expires_at, const std::string& access = "at", const std::string& refresh = "rt") {
    save_quilm_tokens(db(), QuilmTokens{access, refresh, expires_at});
    ASSERT_TRUE(load_quilm_tokens(db()).has_value());
  }
  void set(const std::string& key, const std::string& value) {
    ASSERT_TRUE(set_setting(db(), key, value).has_value());
  }
  // For commands expected to succeed. An error is reported with the command's name and then turned
  // into an empty string, so the caller's comparison fails too.
  std::string answer(const std::string& command) {
    auto a = call(command);
    EXPECT_TRUE(a.has_value()) << command << ": " << a.error();
    return a.value_or("");
  }

  test::FakeDrive drive;
  test::FakeHttpServer google;
  ScopedEnv api{"VELTRIMAK_DRIVE_API_URL", drive.url()};
  ScopedEnv upload{"VELTRIMAK_DRIVE_UPLOAD_URL", std::nullopt};
  ScopedEnv token_url{"VELTRIMAK_GOOGLE_TOKEN_URL", google.url() + "/token"};
  ScopedEnv id{"VELTRIMAK_GOOGLE_CLIENT_ID", "client"};
  ScopedEnv secret{"VELTRIMAK_GOOGLE_CLIENT_SECRET", "secret"};
};

// Also the expected answer when a token record is present but cannot be used.
constexpr const char* kUnlinked = R"({"email":"","expired":false,"linked":false,"reauth_required":false})";

TEST_F(LinkCommands, StatusReportsEachPartOfTheLinkOnItsOwn) {
  // Each optional field is written only when set, so a case can leave out any part of the link and
  // show that the other parts are still reported.
  struct Case {
    const char* name;
    std::optional<std::int64_t> expires_in;  // a stored record expiring now + this
    std::optional<std::string> raw_tokens;   // or this value stored as it is
    std::optional<std::string> reauth;
    std::optional<std::string> email;
    const char* expected;
  };
  // Expiry is inclusive: a record that ends at the current second is already expired, while one
  // with five seconds left is not. The relink flag counts only as the exact text "true". An
  // address left without tokens is shown, but does not make the account linked.
  const Case cases[] = {
      {"nothing stored", {}, {}, {}, {}, kUnlinked},
      {"linked", 3600, {}, "false", "ana@example.com",
       R"({"email":"ana@example.com","expired":false,"linked":true,"reauth_required":false})"},
      // Inside the renewal margin is not yet expired.
      {"due for renewal", 5, {}, {}, {}, R"({"email":"","expired":false,"linked":true,"reauth_required":false})"},
      {"expires this second", 0, {}, {}, {}, R"({"email":"","expired":true,"linked":true,"reauth_required":false})"},
      {"expired", -7200, {}, {}, {}, R"({"email":"","expired":true,"linked":true,"reauth_required":false})"},
      {"relink asked", {}, {}, "true", {}, R"({"email":"","expired":false,"linked":false,"reauth_required":true})"},
      {"capital True", {}, {}, "True", {}, kUnlinked},
      {"true with a blank", {}, {}, "true ", {}, kUnlinked},
      {"e-mail left behind", {}, {}, {}, "ana@example.com",
       R"({"email":"ana@example.com","expired":false,"linked":false,"reauth_required":false})"},
      {"undecodable record", {}, "ENC:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", {}, {}, kUnlinked},
      {"not a token record", {}, R"({"access_token":"a"})", {}, {}, kUnlinked},
      {"plain record", {}, R"({"access_token":"a","refresh_token":"r","expires_at":1})", {}, {},
       R"({"email":"","expired":true,"linked":true,"reauth_required":false})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case stored, since the cases share one database.
    ASSERT_TRUE(exec(db(), "DELETE FROM app_settings WHERE key LIKE 'quilm_%'"));
    // The expiry is taken from the clock just before the command runs. Time can only move on from
    // there, so an offset of 0 is expired for sure.
    if (c.expires_in) link(unix_now_secs() + *c.expires_in);
    // Bypasses the save function, so damaged, incomplete and unencrypted records can be tried. The
    // unencrypted one is still read as a link.
    if (c.raw_tokens) set("quilm_tokens", *c.raw_tokens);
    if (c.reauth) set("quilm_reauth_required", *c.reauth);
    if (c.email) set("quilm_google_email", *c.email);
    EXPECT_EQ(answer("quilm_status"), c.expected);
  }
}

TEST_F(LinkCommands, TokensAreNullWithoutALinkAndThePairWithOne) {
  EXPECT_EQ(answer("get_quilm_tokens"), "null");
  // An expired record and an empty refresh token still give the pair: the command hands out what
  // is stored and does not judge it.
  link(unix_now_secs() - 10, "the-access", "");
  EXPECT_EQ(answer("get_quilm_tokens"), R"({"access_token":"the-access","refresh_token":""})");
  // The quote has to be escaped in the answer, while the slash stays as it is.
  link(unix_now_secs() + 3600, "a\"b", "r/t");
  EXPECT_EQ(answer("get_quilm_tokens"), R"({"access_token":"a\"b","refresh_token":"r/t"})");
  // Reading the pair renews nothing.
  EXPECT_TRUE(google.requests().empty());
}

TEST(PairingCode, IsTheLow32BitsOfTheTimeModuloPlusAnOffset) {
  const std::int64_t wrap = std::int64_t{1} << 32;
  // The values sit at the edges of the rule: both sides of the modulus, both sides of 32 bits, and
  // a negative time. -1 becomes 4294967295 after the cast, the remainder is 167295 and the code is
  // 267295, the same as for `wrap - 1`.
  for (std::int64_t t : {std::int64_t{0}, std::int64_t{899999}, std::int64_t{900000}, std::int64_t{1765000000},
                         wrap - 1, wrap + 5, std::int64_t{-1}}) {
    EXPECT_EQ(pairing_code_at(t), code_at(t)) << t;
  }
  // Written-out results, so that a mistake shared by the helper and the code would still show.
  // `wrap + 5` loses its high bit, leaves 5 and gives 100005.
  EXPECT_EQ(pairing_code_at(0), "100000");
  EXPECT_EQ(pairing_code_at(899999), "999999");
  EXPECT_EQ(pairing_code_at(wrap + 5), "100005");
}

TEST_F(LinkCommands, PairingWithoutALinkFailsBeforeAnyRequest) {
  set("quilm_google_email", "ana@example.com");
  // A stored address alone does not count as a link, and the refusal has to come before Drive or
  // the token endpoint is asked.
  auto a = call("quilm_generate_pairing");
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(a.error(), "QUILM_NOT_LINKED");
  EXPECT_TRUE(drive.requests().empty());
  EXPECT_TRUE(google.requests().empty());
}

// Seconds since the epoch of "YYYY-MM-DDTHH:MM:SS[.fff…]+00:00"; none when
// the text has another form.
std::optional<std::int64_t> parse_generated_at(const std::string& text) {
  // The fraction may have three, six or nine digits and nothing in between. Group 7 is the
  // fraction with its point, group 8 the digits alone.
  static const std::regex form(R"(^(\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)(\.(\d{3}|\d{6}|\d{9}))?\+00:00$)");
  std::smatch m;
  if (!std::regex_match(text, m, form)) return std::nullopt;
  // ".000" is therefore refused, while ".120" and no fraction at all are accepted.
  if (m[7].matched && std::stoll(m[8]) == 0) return std::nullopt;  // a zero fraction is left out
  struct tm when {};
  // `tm` counts years from 1900 and months from 0, so 2024-05 becomes 124 and 4.
  when.tm_year = std::stoi(m[1]) - 1900;
  when.tm_mon = std::stoi(m[2]) - 1;
  when.tm_mday = std::stoi(m[3]);
  when.tm_hour = std::stoi(m[4]);
  when.tm_min = std::stoi(m[5]);
  when.tm_sec = std::stoi(m[6]);
  // `timegm` reads the fields as UTC, which fits the +00:00 the pattern demands. `mktime` would
  // shift the result by the machine's time zone.
  return static_cast<std::int64_t>(timegm(&when));
}

TEST_F(LinkCommands, PairingPublishesTheCodeAsACompactFile) {
  link(unix_now_secs() + 3600, "valid-at");
  // The two readings bracket the call. The code depends on the second it was made in, so if the
  // clock ticks meanwhile the code of either reading is accepted.
  const std::int64_t before = unix_now_secs();
  const std::string first = answer("quilm_generate_pairing");
  const std::int64_t after = unix_now_secs();

  static const std::regex quoted_code(R"re(^"(\d{6})"$)re");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(first, m, quoted_code)) << first;
  const std::string code = m[1];
  EXPECT_TRUE(code == code_at(before) || code == code_at(after)) << code;

  // The list is kept in a variable because the match results below point into the file's text and
  // need it to stay alive.
  const auto files = drive.files();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].name, "pairing.json");
  // The pattern spans the whole content, so it fixes the field order and the absence of blanks and
  // further fields.
  static const std::regex layout(R"re(^\{"code":"(\d{6})","device":"desktop","generated_at":"([^"]+)"\}$)re");
  std::smatch f;
  ASSERT_TRUE(std::regex_match(files[0].content, f, layout)) << files[0].content;
  EXPECT_EQ(f[1], code);
  auto generated = parse_generated_at(f[2]);
  ASSERT_TRUE(generated.has_value()) << f[2];
  // A fraction is dropped by the parser, so comparing whole seconds is enough here.
  EXPECT_GE(*generated, before);
  EXPECT_LE(*generated, after);

  for (const auto& r : drive.requests()) EXPECT_EQ(r.authorization, "Bearer valid-at");
  EXPECT_TRUE(google.requests().empty());

  // A second call replaces the file rather than adding another.
  const std::string second = answer("quilm_generate_pairing");
  ASSERT_EQ(drive.files().size(), 1u);
  // `second` still has its JSON quotes, so it matches the code just as it stands in the file.
  EXPECT_NE(drive.files()[0].content.find(second), std::string::npos);
}

TEST_F(LinkCommands, PairingRenewsATokenDueWithinAMinuteFirst) {
  // The answer has no refresh token, as is common for a renewal, so the stored one has to be kept.
  google.reply("POST", "/token", 200, R"({"access_token":"fresh-at","expires_in":3600})");
  link(unix_now_secs() + 30, "old-at", "the-rt");

  ASSERT_FALSE(answer("quilm_generate_pairing").empty());
  // Exactly one renewal is expected, and the loop below shows that no Drive request went out with
  // the old token.
  ASSERT_EQ(google.requests().size(), 1u);
  EXPECT_NE(google.requests()[0].body.find("refresh_token=the-rt"), std::string::npos);
  const auto seen = drive.requests();
  ASSERT_FALSE(seen.empty());
  for (const auto& r : seen) EXPECT_EQ(r.authorization, "Bearer fresh-at");
  EXPECT_EQ(drive.files().size(), 1u);

  auto stored = load_quilm_tokens(db());
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->access_token, "fresh-at");
  EXPECT_EQ(stored->refresh_token, "the-rt");
  EXPECT_EQ(answer("quilm_status"), R"({"email":"","expired":false,"linked":true,"reauth_required":false})");
}

TEST_F(LinkCommands, ARefusedRenewalEndsTheLink) {
  google.reply("POST", "/token", 400, R"({"error":"invalid_grant"})");
  // Sixty seconds is the edge of the renewal margin and still inside it.
  link(unix_now_secs() + 60, "old-at", "revoked-rt");
  set("quilm_google_email", "ana@example.com");

  auto a = call("quilm_generate_pairing");
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(a.error(), "QUILM_RELINK_REQUIRED");
  EXPECT_TRUE(drive.requests().empty());
  // An `invalid_grant` means that renewing can no longer work, so the tokens and the address are
  // dropped and the flag asks the user to link again.
  EXPECT_EQ(answer("quilm_status"), R"({"email":"","expired":false,"linked":false,"reauth_required":true})");
  EXPECT_EQ(answer("get_quilm_tokens"), "null");
}

TEST_F(LinkCommands, OtherFailuresReachTheCallerUnchangedAndKeepTheLink) {
  struct Case {
    const char* name;
    std::int64_t expires_in;
    // Prepares the two servers made for the case; a server that the case leaves alone keeps its
    // normal answers.
    std::function<void(test::FakeHttpServer&, test::FakeDrive&)> arrange;
    std::string expected;
  };
  // Ten seconds of life force a renewal, so the first case fails at the token endpoint. The others
  // have an hour left and reach Drive directly. A 500 from the endpoint is not a refused grant and
  // must not end the link.
  const Case cases[] = {
      {"token endpoint error", 10,
       [](test::FakeHttpServer& g, test::FakeDrive&) { g.reply("POST", "/token", 500, "backend down"); },
       "Token refresh failed: backend down"},
      {"Drive refuses the token", 3600,
       [](test::FakeHttpServer&, test::FakeDrive& d) {
         d.fail(DriveStep::Search, 401, R"({"error":"unauthenticated"})");
       },
       R"(Drive search failed (401 Unauthorized): {"error":"unauthenticated"})"},
      {"create refused", 3600,
       [](test::FakeHttpServer&, test::FakeDrive& d) { d.fail(DriveStep::Create, 403, "quota"); },
       "Drive create failed: quota"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // New servers for each case keep failures and files from carrying over. The variables are
    // declared after them, so they end before the servers they point to.
    test::FakeHttpServer g;
    test::FakeDrive d;
    ScopedEnv to_google("VELTRIMAK_GOOGLE_TOKEN_URL", g.url() + "/token");
    ScopedEnv to_drive("VELTRIMAK_DRIVE_API_URL", d.url());
    c.arrange(g, d);
    link(unix_now_secs() + c.expires_in, "at", "rt");

    auto a = call("quilm_generate_pairing");
    ASSERT_FALSE(a.has_value());
    EXPECT_EQ(a.error(), c.expected);
    auto stored = load_quilm_tokens(db());
    // The record is still there with its old access token, so the user can simply try again
    // without a new consent.
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->access_token, "at");
    EXPECT_TRUE(d.files().empty());
  }
}

}  // namespace
}  // namespace vk
