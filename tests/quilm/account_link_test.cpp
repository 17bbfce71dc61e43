// The link and takeover flows against loopback stand-ins for Google, Drive's
// application-data folder and the user's browser, with the pending-tokens
// file in a temporary folder of the test's own.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <functional>

#include "crypto/crypto.h"
#include "quilm/account_link.h"
#include "quilm/link_fakes.h"
#include "quilm/session_manager.h"
#include "quilm/tokens.h"

namespace vk {
namespace {

using namespace std::chrono_literals;
using test::DriveStep;
using test::ScopedEnv;
using test::StandInBrowser;

// Written into planted records and compared as plain text later, so a renewed record can be told
// from an old one by this value having changed.
constexpr const char* kLastSeen = "2024-05-01T10:00:00+00:00";

class AccountLink : public ::testing::Test {
 protected:
  // Runs once, ahead of the first test of the suite. The key has to be in place before a conflict
  // encrypts pending tokens, and the tests decrypt with that same key.
  static void SetUpTestSuite() { init_crypto(std::string(64, 'b')); }

  // A session file as another client wrote it.
  std::string put_session(const std::string& hash, const std::string& email = "bob@example.com",
                          const std::string& client = "Bob-PC") {
    // The returned id lets a test read this very file again after a link, which tells a rewrite in
    // place from a second file of the same name. The fixed "old-token" makes a renewed session
    // token visible.
    return google.drive.put("session_active.json",
                            active_session_text(ActiveSession{1, hash, email, client, kLastSeen, "old-token"}));
  }
  // Empty when there is no file, and also when the file cannot be parsed; the second case marks
  // the test as failed too, so broken content is not mistaken for absence.
  std::optional<ActiveSession> session() {
    auto text = google.drive_file("session_active.json");
    if (!text) return std::nullopt;
    auto parsed = parse_active_session(*text);
    EXPECT_TRUE(parsed) << parsed.error();
    return parsed ? std::optional<ActiveSession>(*parsed) : std::nullopt;
  }
  bool drive_written() {
    for (const auto& r : google.drive.requests())
      if (r.method != "GET") return true;
    return false;
  }
  // The directory order is unspecified, so callers compare against an empty list or a single name.
  // A test expecting two names would have to sort first.
  std::vector<std::string> temp_files() {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(tmp.path()))
      names.push_back(entry.path().filename().string());
    return names;
  }

  // Has to stay above tmpdir: members are initialised in declaration order, and tmpdir takes its
  // value from tmp.path().
  test::TempDir tmp;
  ScopedEnv tmpdir{"TMPDIR", tmp.path().string()};
  // Together with USERNAME this yields the client name "HERE-ana" that a new session record is
  // expected to carry.
  ScopedEnv computer{"COMPUTERNAME", "HERE"};
  ScopedEnv user{"USERNAME", "ana"};
  test::FakeGoogle google;
};

// Runs the check over a table of Drive states. A request that fails is reported as no session,
// while content that arrives but cannot be parsed is an error. The digest has to match exactly: a
// change of case or the short form makes the same device count as another one.
TEST_F(AccountLink, TheSessionCheckComparesTheFullDigest) {
  struct Case {
    const char* name;
    std::function<void(test::FakeGoogle&)> setup;
    SessionHolder holder;
    std::string error_start;  // empty: no error
  };
  const std::string mine = sha256_full_hex("dev-1");
  std::string upper = mine;
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF. Digits pass through unchanged.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // The inner lambda copies the text, since it is stored in the table and runs long after the call
  // to with has returned.
  auto with = [](std::string text) { return [text](test::FakeGoogle& g) { g.drive.put("session_active.json", text); }; };
  auto session_of = [&](const std::string& hash) {
    return with(active_session_text(ActiveSession{1, hash, "bob@example.com", "Bob-PC", kLastSeen, "t"}));
  };
  const Case cases[] = {
      {"no file", [](test::FakeGoogle&) {}, SessionHolder::NoSession, ""},
      {"this device", session_of(mine), SessionHolder::SameDevice, ""},
      {"this device's digest in upper case", session_of(upper), SessionHolder::OtherDevice, ""},
      {"the short digest of this device", session_of(sha256_hex("dev-1")), SessionHolder::OtherDevice, ""},
      {"a failing read counts as none",
       [&](test::FakeGoogle& g) {
         // The record is this device's own, so SameDevice would come back if the download worked;
         // NoSession can therefore only stem from the failed read.
         session_of(mine)(g);
         g.drive.fail(DriveStep::Read, 500, "boom");
       },
       SessionHolder::NoSession, ""},
      {"a failing search counts as none", [](test::FakeGoogle& g) { g.drive.fail(DriveStep::Search, 403, "x"); },
       SessionHolder::NoSession, ""},
      {"not JSON", with("<html>"), SessionHolder::NoSession, "Error parseando sesión: "},
      {"a key missing", with(R"({"version":1,"device_id_hash":"h","email":"e","client_name":"c","last_seen":"l"})"),
       SessionHolder::NoSession, "Error parseando sesión: missing field `session_token`"},
      {"a key twice",
       with(R"({"version":1,"version":1,"device_id_hash":"h","email":"e","client_name":"c","last_seen":"l","session_token":"s"})"),
       SessionHolder::NoSession, "Error parseando sesión: duplicate field `version`"},
  };
  for (const Case& c : cases) {
    test::FakeGoogle fresh;
    c.setup(fresh);
    auto check = check_active_session("at", "dev-1");
    // Error cases end here, because the fields read further down exist only when the check
    // succeeded.
    if (!c.error_start.empty()) {
      ASSERT_FALSE(check) << c.name;
      EXPECT_TRUE(check.error().starts_with(c.error_start)) << c.name << ": " << check.error();
      continue;
    }
    ASSERT_TRUE(check) << c.name << ": " << check.error();
    EXPECT_EQ(check->holder, c.holder) << c.name;
    if (c.holder == SessionHolder::OtherDevice) {
      EXPECT_EQ(check->email, "bob@example.com") << c.name;
      EXPECT_EQ(check->client_name, "Bob-PC") << c.name;
      EXPECT_EQ(check->last_seen, kLastSeen) << c.name;
    }
  }
}

// The conflict travels as one error string: a tag and three values joined by '|'. A separator
// inside a value is escaped with a backslash, so "Bob|PC" is sent as "Bob\|PC". The odd values put
// separators, quotes and backslashes in the middle and a backslash at the very end, where a
// careless reader would wait for another character.
TEST(SessionConflict, ValuesWithSeparatorsComeBackWhole) {
  const SessionCheck plain{SessionHolder::OtherDevice, "bob@example.com", "Bob-PC", kLastSeen};
  EXPECT_EQ(session_conflict_text(plain), std::string("SESSION_EXISTS|bob@example.com|Bob-PC|") + kLastSeen);

  const SessionCheck odd{SessionHolder::OtherDevice, "a|b@x", "C:\\PC|\"x\"", "t\\"};
  auto back = parse_session_conflict(session_conflict_text(odd));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->email, odd.email);
  EXPECT_EQ(back->client_name, odd.client_name);
  EXPECT_EQ(back->last_seen, odd.last_seen);

  // The tag must start the text and be followed by exactly three values. None, two or four values,
  // a different error or a leading space are turned down, so ordinary errors are not taken for a
  // conflict.
  for (const char* other : {"SESSION_EXISTS", "SESSION_EXISTS|a|b", "SESSION_EXISTS|a|b|c|d", "Drive create failed: x",
                            " SESSION_EXISTS|a|b|c"}) {
    EXPECT_FALSE(parse_session_conflict(other)) << other;
  }
}

TEST_F(AccountLink, AFirstLinkRecordsThisDevice) {
  google.grant("at-1", "ana@example.com");
  // Given in percent-encoded form, as it stands in the redirect address. The link has to decode it
  // once and encode it once again for the exchange.
  google.consent_code("4%2F0A-c%2B1");
  StandInBrowser browser(StandInBrowser::kThroughConsent);
  test::LogCapture log;
  auto tokens = authorize_account_link("dev-1", browser.opener(), 10s);
  // Copied right after the call, so the checks below look at the link's own lines.
  const std::string lines = log.text();
  ASSERT_TRUE(tokens) << tokens.error();
  EXPECT_EQ(tokens->access_token, "at-1");
  EXPECT_EQ(tokens->refresh_token, "r-1");
  // One hour from now, with a minute of slack for the time the link itself takes.
  EXPECT_NEAR(static_cast<double>(tokens->expires_at), static_cast<double>(unix_now_secs() + 3600), 60);

  ASSERT_EQ(browser.opened().size(), 1u);
  // The '&' on both sides pins the whole value: a further scope added to the request would stand
  // before the closing '&' and make the search fail.
  EXPECT_NE(browser.opened()[0].find("&scope=https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fdrive.appdata&"),
            std::string::npos)
      << browser.opened()[0];
  EXPECT_NE(browser.opened()[0].find("client_id=cid&"), std::string::npos);
  // The code as Google meant it ("4/0A-c+1"), and the verifier that the
  // stand-in's token endpoint checked against the consent's challenge.
  const std::string exchange = google.google_requests().at(1).body;
  // Without the decoding step the '%' signs would be encoded again and the body would begin with
  // "code=4%252F0A-c%252B1".
  EXPECT_TRUE(exchange.starts_with("code=4%2F0A-c%2B1&")) << exchange;
  // The form body has the same syntax as a query string, so a leading "?" is enough for
  // query_param to read it.
  const std::string verifier = test::query_param("?" + exchange, "code_verifier");
  const std::string state = test::query_param(browser.opened()[0], "state");
  // An empty string is found at position 0 of any text, so an empty verifier or state would be
  // reported below as a logged secret. These checks stop the test with the real cause instead.
  ASSERT_FALSE(verifier.empty());
  ASSERT_FALSE(state.empty());
  for (const std::string& secret : {verifier, state, std::string("csecret"), std::string("at-1"), std::string("r-1")})
    EXPECT_EQ(lines.find(secret), std::string::npos) << secret << " logged: " << lines;

  auto held = session();
  ASSERT_TRUE(held);
  EXPECT_EQ(held->device_id_hash, sha256_full_hex("dev-1"));
  EXPECT_EQ(held->email, "ana@example.com");
  EXPECT_EQ(held->client_name, "HERE-ana");
  EXPECT_TRUE(temp_files().empty()) << "a link without conflict keeps no pending tokens";
  EXPECT_NE(lines.find("Quilm OAuth: navegador abierto, esperando autorización..."), std::string::npos) << lines;
  EXPECT_NE(lines.find("No hay sesión previa, creando nueva sesión"), std::string::npos) << lines;
}

// The stored digest belongs to dev-1, so there is no conflict: the link goes through and the
// record gets a new token and time. Reading by the original id shows that the existing file was
// rewritten.
TEST_F(AccountLink, ARelinkFromThisDeviceRenewsTheSession) {
  const std::string id = put_session(sha256_full_hex("dev-1"), "ana@example.com", "HERE-ana");
  google.grant("at-2", "ana@example.com");
  StandInBrowser browser("code=c-2");
  test::LogCapture log;
  auto tokens = authorize_account_link("dev-1", browser.opener(), 10s);
  const std::string lines = log.text();
  ASSERT_TRUE(tokens) << tokens.error();
  auto held = parse_active_session(google.drive.file(id)->content);
  ASSERT_TRUE(held);
  EXPECT_NE(held->session_token, "old-token");
  EXPECT_NE(held->last_seen, kLastSeen);
  EXPECT_NE(lines.find("Reconectando desde mismo dispositivo"), std::string::npos) << lines;
}

// A conflict is returned as an error although Google has already granted tokens. Those tokens go
// to the pending file for a later takeover, and Drive sees no write.
TEST_F(AccountLink, AnotherDevicesLinkKeepsTheTokensAsideAndChangesNothingElse) {
  const std::string id = put_session(sha256_full_hex("dev-other"), "bob@example.com", "Bob|PC");
  const std::string before = google.drive.file(id)->content;
  // An older file in plain text is already there. Afterwards the folder must hold one file that
  // starts with "ENC:", so neither old content nor a working copy may remain.
  test::write_file(pending_tokens_path(), "an older pending file");
  google.grant("at-3", "ana@example.com", "r-3");
  StandInBrowser browser("code=c-3");
  test::LogCapture log;
  auto tokens = authorize_account_link("dev-1", browser.opener(), 10s);
  const std::string lines = log.text();
  ASSERT_FALSE(tokens);
  // The client name is escaped in the error text, which is meant to be split again, but appears
  // unescaped in the log line checked below.
  EXPECT_EQ(tokens.error(), std::string("SESSION_EXISTS|bob@example.com|Bob\\|PC|") + kLastSeen);
  EXPECT_EQ(google.drive.file(id)->content, before);
  EXPECT_FALSE(drive_written());
  EXPECT_NE(lines.find(std::string("Sesión activa detectada en otro dispositivo: Bob|PC (último acceso: ") + kLastSeen +
                       ")"),
            std::string::npos)
      << lines;

  // Replaced whole, private, and encrypted.
  EXPECT_EQ(temp_files(), std::vector<std::string>{"veltrimak_pending_tokens.json"});
  struct stat info {};
  ASSERT_EQ(::stat(pending_tokens_path().c_str(), &info), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for group or others.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  const std::string stored = test::read_file(pending_tokens_path());
  EXPECT_TRUE(stored.starts_with("ENC:")) << stored;
  EXPECT_EQ(stored.find("at-3"), std::string::npos);
  auto kept = parse_quilm_tokens(decrypt_value(stored));
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(kept->access_token, "at-3");
  EXPECT_EQ(kept->refresh_token, "r-3");
}

// Follows from the rule that a failed read counts as no session: the link succeeds and the record
// of dev-other is replaced, in the same file, by one for dev-1.
TEST_F(AccountLink, AnUnreadableSessionDownloadCountsAsNoSession) {
  const std::string id = put_session(sha256_full_hex("dev-other"));
  google.drive.fail(DriveStep::Read, 500, "flaky");
  google.grant("at-4", "ana@example.com");
  StandInBrowser browser("code=c-4");
  auto tokens = authorize_account_link("dev-1", browser.opener(), 10s);
  ASSERT_TRUE(tokens) << tokens.error();
  auto held = parse_active_session(google.drive.file(id)->content);
  ASSERT_TRUE(held);
  EXPECT_EQ(held->device_id_hash, sha256_full_hex("dev-1"));
}

// Walks the link step by step, from consent to writing the session, and lets one step fail per
// case. Whatever fails, the session file must be as it was and no pending tokens may be kept;
// those are for a conflict alone.
TEST_F(AccountLink, EachFailingStepEndsTheLinkWithItsText) {
  struct Case {
    const char* name;
    std::string redirect;  // empty: the browser never comes back
    std::function<void(test::FakeGoogle&)> setup;
    std::string error_start;
    // What the session file must hold after the failure. Left out, it means that no such file may
    // exist.
    std::optional<std::string> session_before = std::nullopt;
  };
  auto granted = [](test::FakeGoogle& g) { g.grant("at", "ana@example.com"); };
  const Case cases[] = {
      {"the user refuses", "error=access_denied", granted, "Google OAuth error: access_denied"},
      {"no answer in time", "", granted, "Tiempo de espera agotado (120s). Inténtalo de nuevo."},
      {"the exchange is refused", "code=c",
       [](test::FakeGoogle& g) { g.refuse_exchange(400, R"({"error":"invalid_grant"})"); },
       R"(Token exchange failed: {"error":"invalid_grant"})"},
      {"the e-mail look-up fails", "code=c",
       [&](test::FakeGoogle& g) {
         // The grant works, so the exchange succeeds and the account look-up is the step that
         // fails.
         granted(g);
         g.limit_about(0);
       },
       "No se pudo obtener info de cuenta Google"},
      {"the session is not a record", "code=c",
       [&](test::FakeGoogle& g) {
         // The version is a string where a number is expected. The link stops instead of
         // overwriting a record it cannot read.
         granted(g);
         g.drive.put("session_active.json", R"({"version":"1"})");
       },
       "Error parseando sesión: invalid type: string \"1\", expected u32", R"({"version":"1"})"},
      {"the session cannot be written", "code=c",
       [&](test::FakeGoogle& g) {
         // There is no session file yet, so writing the record means creating one; that is why the
         // failure is set on Create.
         granted(g);
         g.drive.fail(DriveStep::Create, 507, "full");
       },
       "Drive create failed: full"},
  };
  for (const Case& c : cases) {
    test::FakeGoogle fresh;
    c.setup(fresh);
    StandInBrowser browser(c.redirect);
    // Without a redirect the wait has to run out, so it is kept short. The expected text still
    // says 120s, which shows that it does not follow the time passed in.
    auto tokens = authorize_account_link("dev-1", browser.opener(), c.redirect.empty() ? 300ms : 5s);
    ASSERT_FALSE(tokens) << c.name;
    EXPECT_TRUE(tokens.error().starts_with(c.error_start)) << c.name << ": " << tokens.error();
    EXPECT_EQ(fresh.drive_file("session_active.json"), c.session_before) << c.name;
    EXPECT_TRUE(temp_files().empty()) << c.name;
  }
}

// A refused link followed by a takeover. The second call takes the tokens the first one put aside,
// queues a force_logout command, records dev-1 as the holder and removes the pending file.
TEST_F(AccountLink, TheTakeoverReusesThePendingTokensWithoutTheBrowser) {
  put_session(sha256_full_hex("dev-other"));
  google.grant("at-5", "ana@example.com", "r-5");
  {
    StandInBrowser first("code=c-5");
    // Ends in a conflict because dev-other holds the session, and that is what writes the pending
    // file used below.
    ASSERT_FALSE(authorize_account_link("dev-1", first.opener(), 10s));
  }
  // A new grant would show if the browser were asked again.
  google.grant("at-other", "ana@example.com");
  StandInBrowser browser("code=never");
  test::LogCapture log;
  auto tokens = authorize_account_link_force("dev-1", browser.opener(), 2s);
  const std::string lines = log.text();
  ASSERT_TRUE(tokens) << tokens.error();
  EXPECT_EQ(tokens->access_token, "at-5");
  EXPECT_EQ(tokens->refresh_token, "r-5");
  EXPECT_TRUE(browser.opened().empty());
  EXPECT_FALSE(std::filesystem::exists(pending_tokens_path()));

  auto queue = Json::parse(google.drive_file("command_queue.json").value());
  ASSERT_EQ(queue["commands"].size(), 1u);
  EXPECT_EQ(queue["commands"][0]["type"], "force_logout");
  // The payload is JSON text inside a JSON string, so it needs a second parse.
  const Json payload = Json::parse(queue["commands"][0]["payload"].get<std::string>());
  auto held = session();
  ASSERT_TRUE(held);
  EXPECT_EQ(held->device_id_hash, sha256_full_hex("dev-1"));
  EXPECT_EQ(held->email, "ana@example.com");
  EXPECT_EQ(payload["new_session_token"].get<std::string>().size(), 36u);
  // The token sent along with the logout is a different one from the token in the new session
  // record.
  EXPECT_NE(payload["new_session_token"], held->session_token);
  EXPECT_NE(lines.find("Usando tokens OAuth guardados (sin re-autenticar)"), std::string::npos) << lines;
  EXPECT_NE(lines.find("Login forzado completado (sin re-Auth), sesión anterior invalidada"), std::string::npos)
      << lines;
}

// No session is planted here, yet the logout command is queued all the same: the takeover does not
// depend on finding an earlier holder.
TEST_F(AccountLink, WithoutPendingTokensTheTakeoverAsksGoogleAndStillQueuesTheLogout) {
  google.grant("at-6", "ana@example.com");
  StandInBrowser browser("code=c-6");
  test::LogCapture log;
  auto tokens = authorize_account_link_force("dev-1", browser.opener(), 10s);
  const std::string lines = log.text();
  ASSERT_TRUE(tokens) << tokens.error();
  EXPECT_EQ(tokens->access_token, "at-6");
  EXPECT_EQ(browser.opened().size(), 1u);
  auto queue = Json::parse(google.drive_file("command_queue.json").value());
  EXPECT_EQ(queue["commands"].size(), 1u);
  ASSERT_TRUE(session());
  EXPECT_EQ(session()->device_id_hash, sha256_full_hex("dev-1"));
  EXPECT_NE(lines.find("No hay tokens temporales, haciendo OAuth de nuevo..."), std::string::npos) << lines;
  EXPECT_NE(lines.find("Login forzado completado, sesión anterior invalidada"), std::string::npos) << lines;
  // The plain link logs this waiting line; the takeover's consent does not.
  EXPECT_EQ(lines.find("esperando autorización"), std::string::npos) << lines;
}

// A file without the "ENC:" prefix is read as plain JSON. The expiry of 1 lies far in the past and
// comes back unchanged, so the takeover neither rejects nor renews by that field; it is the
// account look-up that decides.
TEST_F(AccountLink, APlainPendingFileIsAccepted) {
  google.account("at-plain", "ana@example.com");
  test::write_file(pending_tokens_path(), R"({"access_token":"at-plain","refresh_token":"","expires_at":1})");
  StandInBrowser browser;
  auto tokens = authorize_account_link_force("dev-1", browser.opener(), 1s);
  ASSERT_TRUE(tokens) << tokens.error();
  EXPECT_EQ(tokens->access_token, "at-plain");
  EXPECT_EQ(tokens->expires_at, 1);
}

// Separates two kinds of failure. Content that cannot be read or parsed leaves the file in place,
// while tokens that were read are used up even if a later step fails. In neither case does the
// takeover fall back to the browser.
TEST_F(AccountLink, ABadPendingFileStopsTheTakeover) {
  struct Case {
    const char* name;
    std::string content;
    std::function<void(test::FakeGoogle&)> setup;
    std::string error_start;
    // Also sets the number of rounds: once the file is gone, a second call would take the browser
    // path and no longer test the same failure.
    bool file_stays;
  };
  const std::string record = R"({"access_token":"at-p","refresh_token":"r","expires_at":5})";
  const Case cases[] = {
      {"not a token record", R"({"access_token":1})", [](test::FakeGoogle&) {}, "Error parseando tokens temporales: ",
       true},
      {"encrypted under another key", "ENC:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", [](test::FakeGoogle&) {},
       "Error parseando tokens temporales: ", true},
      {"not UTF-8", "\xff\xfe{}", [](test::FakeGoogle&) {}, "Error leyendo tokens temporales: ", true},
      {"an expired access token", record, [](test::FakeGoogle&) {}, "No se pudo obtener info de cuenta Google",
       false},
      {"a queue that cannot be extended", record,
       [](test::FakeGoogle& g) {
         // The token has a known account, so the look-up passes and the queue is what fails: "[]"
         // is valid JSON but not the object with a "commands" list that the takeover extends.
         g.account("at-p", "ana@example.com");
         g.drive.put("command_queue.json", "[]");
       },
       "Invalid command_queue structure", false},
  };
  for (const Case& c : cases) {
    test::FakeGoogle fresh;
    c.setup(fresh);
    test::write_file(pending_tokens_path(), c.content);
    StandInBrowser browser("code=never");
    // Twice: a file that stays fails the same way again.
    for (int round = 0; round < (c.file_stays ? 2 : 1); ++round) {
      auto tokens = authorize_account_link_force("dev-1", browser.opener(), 1s);
      ASSERT_FALSE(tokens) << c.name;
      EXPECT_TRUE(tokens.error().starts_with(c.error_start)) << c.name << ": " << tokens.error();
    }
    EXPECT_EQ(std::filesystem::exists(pending_tokens_path()), c.file_stays) << c.name;
    EXPECT_TRUE(browser.opened().empty()) << c.name;
    // In the queue case this also shows the order of steps: the session record has not been
    // written when extending the queue fails.
    EXPECT_FALSE(fresh.drive_file("session_active.json")) << c.name;
    // Does nothing when the takeover has already removed the file.
    std::filesystem::remove(pending_tokens_path());
  }
}

TEST_F(AccountLink, APendingFileThatIsNotOursIsIgnored) {
  // Well formed and far from expiry, so nothing in the content gives a reason to refuse it. Its
  // token and account differ from the granted ones, so using it would show in the results.
  const std::string record = R"({"access_token":"at-planted","refresh_token":"","expires_at":9999999999})";
  google.account("at-planted", "mallory@example.com");
  google.grant("at-7", "ana@example.com");

  // A link to someone else's file.
  const auto elsewhere = tmp.path() / "planted.json";
  test::write_file(elsewhere, record);
  std::filesystem::create_symlink(elsewhere, pending_tokens_path());
  {
    StandInBrowser browser("code=c-7");
    auto tokens = authorize_account_link_force("dev-1", browser.opener(), 10s);
    ASSERT_TRUE(tokens) << tokens.error();
    EXPECT_EQ(tokens->access_token, "at-7");
    EXPECT_EQ(browser.opened().size(), 1u);
  }
  // The ignored link is neither followed nor deleted, even though the takeover succeeded. The
  // removal below takes away the link itself and leaves its target.
  EXPECT_TRUE(std::filesystem::is_symlink(pending_tokens_path()));
  std::filesystem::remove(pending_tokens_path());

  // A file of another user, where the test may hand one over.
  if (::geteuid() != 0) GTEST_SKIP() << "changing a file's owner needs root";
  // Reached only as root, since the skip above leaves the test; the symlink part has run by then.
  // Root can still read the file after the change of owner, so a read error is not what keeps it
  // out.
  test::write_file(pending_tokens_path(), record);
  ASSERT_EQ(::chown(pending_tokens_path().c_str(), 65534, 65534), 0);
  StandInBrowser browser("code=c-8");
  auto tokens = authorize_account_link_force("dev-1", browser.opener(), 10s);
  ASSERT_TRUE(tokens) << tokens.error();
  EXPECT_EQ(tokens->access_token, "at-7");
  EXPECT_TRUE(std::filesystem::exists(pending_tokens_path()));
  // The record names the account that gave consent, not the one behind the planted token.
  EXPECT_EQ(session()->email, "ana@example.com");
}

}  // namespace
}  // namespace vk
