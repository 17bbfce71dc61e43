/*
 * Checks the configuration backup from end to end: export from the database, the JSON text in both
 * forms and its reading back, the upload with its token renewal, and the automatic trigger. The
 * database tests share a fixture that gives each one its own file, and the tests that expect an
 * exported rule build it with the same helper they put it in with. For uploads the tokens are
 * stored in that file before the task gets its path, so what the task did to the link is read back
 * from the database, while the fake Google side tells what was sent. The automatic trigger keeps
 * state for the whole process, so its steps depend on their order and run in a child process.
 */
#include "quilm/backup.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <map>
#include <regex>
#include <set>
#include <stop_token>
#include <thread>

#include "crypto/crypto.h"
#include "network/local_port.h"
#include "quilm/backup_fakes.h"
#include "quilm/tokens.h"
#include "rclone/support.h"
#include "storage/accessors.h"
#include "storage/db.h"
#include "storage/settings.h"

namespace vk {
namespace {

// Builds a rule whose fields follow from the arguments alone, so a test can call it again with the
// same arguments to get the expected value. Without an interval the rule is a "realtime" one; with
// 15 it is an "interval" rule of 15 minutes.
SyncRule sample_rule(const std::string& id, const std::string& name, std::optional<std::uint32_t> interval) {
  SyncRule rule;
  rule.id = id;
  rule.name = name;
  rule.source_path = "/home/u/" + name;
  // The two targets cover both kinds: the first names a remote and has no pool id, the second
  // names a pool and leaves remote and path empty. The pool id missing from the first is what a
  // later test expects to see written as null.
  rule.targets = {{"t1", "remoteA", "backup/" + name, "drive", "Remote A", std::nullopt},
                  {"t2", "", "", "jbod", "Pool", std::string("jbod_1")}};
  rule.sync_mode = interval ? "interval" : "realtime";
  rule.interval_minutes = interval;
  rule.strategy = "copy";
  rule.filter_preset = "none";
  rule.custom_excludes = {"*.tmp"};
  rule.enabled = true;
  rule.conflict_strategy = "keep_local";
  return rule;
}

// A real database file in a temp folder with the local key set.
class BackupDb : public testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so the tests may use db without
  // checking that it opened.
  void SetUp() override {
    init_crypto(std::string(64, 'c'));
    auto opened = open_database(path());
    ASSERT_TRUE(opened.has_value()) << opened.error();
    db = std::move(*opened);
  }
  std::filesystem::path path() const { return dir.path() / "veltrimak.db"; }
  // The assertion leaves only this helper. The calling test is marked as failed but goes on with
  // its next line.
  void sql(const std::string& text) {
    auto ran = exec(db, text);
    ASSERT_TRUE(ran.has_value()) << text << ": " << ran.error();
  }
  void set(const std::string& key, const std::string& value) {
    auto stored = set_setting(db, key, value);
    ASSERT_TRUE(stored.has_value()) << stored.error();
  }
  // The result has two layers: the outer one says whether the read worked, the inner one whether
  // the key is there. A failed read is recorded as a test failure and then looks like an absent
  // key to the caller.
  std::optional<std::string> setting(const std::string& key) {
    auto value = get_setting(db, key);
    EXPECT_TRUE(value.has_value()) << value.error();
    return value ? *value : std::nullopt;
  }

  // Declared before db, so that db is destroyed first and the folder object outlives the open
  // database.
  test::TempDir dir;
  Database db;
};

TEST_F(BackupDb, ExportCarriesTheConfigurationButNoCredentials) {
  // Each secret's value starts with "plain-", so one search of the finished text for that prefix
  // covers them all, including the two tokens saved below, which replace the values set here for
  // the same keys.
  for (const char* secret : {"ai_google_api_key", "ai_openai_api_key", "ai_deepseek_api_key",
                             "quilm_access_token", "quilm_refresh_token", "telegram_bot_token"})
    set(secret, std::string("plain-") + secret);
  save_quilm_tokens(db, {"plain-at", "plain-rt", 1});  // also sets quilm_reauth_required
  set("quilm_google_email", "me@example.com");
  set("theme", "dark");
  set("all_remote_names", R"(["remoteA","remoteB"])");
  // This device's own link history means nothing on another.
  set("quilm_own_logout_tokens", R"(["t"])");
  set("quilm_linked_at", "1700000000");
  // Nor does the start of its record of what was sent.
  set("sent_record_seeded", "2026-01-01T00:00:00+00:00");
  // Not a text: no pair can be made of it.
  sql("INSERT INTO app_settings (key, value) VALUES ('binary', X'6869')");

  // The older rule goes in first although it is expected last, so insertion order alone cannot
  // satisfy the checks below.
  ASSERT_TRUE(insert_sync_rule(db, sample_rule("old", "Older", std::nullopt)).has_value());
  ASSERT_TRUE(insert_sync_rule(db, sample_rule("new", "Newer", 15)).has_value());
  // The dates are set by hand because the expected order depends on them: rules come newest first
  // (2025 before 2024), pools oldest first. Pools and members are also inserted against their
  // expected order; remoteB with fill order 2 goes in before remoteA with 1.
  sql("UPDATE sync_rules SET created_at = '2024-01-01 00:00:00' WHERE id = 'old';"
      "UPDATE sync_rules SET created_at = '2025-01-01 00:00:00' WHERE id = 'new';"
      "INSERT INTO jbods (id, name, created_at) VALUES ('jbod_2', 'Empty', '2025-01-01 00:00:00');"
      "INSERT INTO jbods (id, name, created_at) VALUES ('jbod_1', 'JBOD 1', '2024-01-01 00:00:00');"
      "INSERT INTO jbod_members (jbod_id, remote_name, fill_order) VALUES ('jbod_1', 'remoteB', 2);"
      "INSERT INTO jbod_members (jbod_id, remote_name, fill_order) VALUES ('jbod_1', 'remoteA', 1);");

  auto backup = export_config_backup(db);
  ASSERT_TRUE(backup.has_value()) << backup.error();
  EXPECT_EQ(backup->version, 1u);
  EXPECT_EQ(backup->google_email, "me@example.com");
  // The time must be in UTC, written as +00:00, with no fraction or one of exactly three, six or
  // nine digits. A fraction of four digits, for instance, would fail.
  EXPECT_TRUE(std::regex_match(backup->created_at,
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)")))
      << backup->created_at;

  // The map keeps one entry for a repeated key, so a key exported twice makes it smaller than the
  // exported list.
  std::map<std::string, std::string> settings(backup->settings.begin(), backup->settings.end());
  EXPECT_EQ(settings.size(), backup->settings.size()) << "a key was exported twice";
  // The whole map is compared, so a key that should stay behind fails the test just as a missing
  // one does. The reauth flag is here because saving the tokens wrote it as "false".
  const std::map<std::string, std::string> expected = {{"quilm_google_email", "me@example.com"},
                                                       {"quilm_reauth_required", "false"},
                                                       {"theme", "dark"},
                                                       {"all_remote_names", R"(["remoteA","remoteB"])"}};
  EXPECT_EQ(settings, expected);

  ASSERT_EQ(backup->rules.size(), 2u);
  // Comparing with the serialized original shows that a rule comes through insertion, reading and
  // export with each serialized field unchanged, targets and excludes included.
  EXPECT_EQ(backup->rules[0], serialize_backup_sync_rule(sample_rule("new", "Newer", 15)));
  EXPECT_EQ(backup->rules[1], serialize_backup_sync_rule(sample_rule("old", "Older", std::nullopt)));
  EXPECT_TRUE(backup->rules[1]["interval_minutes"].is_null());

  ASSERT_EQ(backup->jbods.size(), 2u);
  EXPECT_EQ(backup->jbods[0].id, "jbod_1");
  EXPECT_EQ(backup->jbods[0].name, "JBOD 1");
  const std::vector<std::pair<std::string, std::uint32_t>> members = {{"remoteA", 1}, {"remoteB", 2}};
  EXPECT_EQ(backup->jbods[0].members, members);
  EXPECT_EQ(backup->jbods[1].id, "jbod_2");
  EXPECT_TRUE(backup->jbods[1].members.empty());

  // The accounts come from the stored list of remote names, which holds only names. The provider
  // therefore stays empty and the display name repeats the remote's name.
  ASSERT_EQ(backup->cloud_accounts.size(), 2u);
  EXPECT_EQ(backup->cloud_accounts[1].remote_name, "remoteB");
  EXPECT_EQ(backup->cloud_accounts[1].provider, "");
  EXPECT_EQ(backup->cloud_accounts[1].display_name, "remoteB");

  // Neither the secrets nor their encrypted forms reach the file.
  auto text = write_config_backup(*backup, BackupForm::Pretty);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text->find("plain-"), std::string::npos) << *text;
  EXPECT_EQ(text->find("ENC:"), std::string::npos) << *text;
}

// The stored list counts as a whole or not at all: ["a",1] gives no accounts, not just "a". A
// value that cannot be used never makes the export fail.
TEST_F(BackupDb, AccountNamesComeOnlyFromAListOfTexts) {
  struct Case {
    std::optional<std::string> stored;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {std::nullopt, {}},
      {"not json", {}},
      {R"(["a",1])", {}},
      {R"({"a":"b"})", {}},
      {"[]", {}},
      {R"(["gdrive","local"])", {"gdrive", "local"}},
  };
  for (const Case& c : cases) {
    // Without this, the absent case would see whatever value an earlier case or run had left under
    // the key.
    sql("DELETE FROM app_settings WHERE key = 'all_remote_names'");
    if (c.stored) set("all_remote_names", *c.stored);
    auto backup = export_config_backup(db);
    ASSERT_TRUE(backup.has_value()) << backup.error();
    std::vector<std::string> names;
    for (const CloudAccountMeta& account : backup->cloud_accounts) {
      EXPECT_EQ(account.display_name, account.remote_name);
      EXPECT_EQ(account.provider, "");
      names.push_back(account.remote_name);
    }
    EXPECT_EQ(names, c.names) << c.stored.value_or("(absent)");
  }
}

// Renaming a table makes the queries on it fail while its rows stay intact, so undo brings back
// the same data for the next case.
TEST_F(BackupDb, ExportFailsOnlyWithoutSettingsOrRules) {
  struct Case {
    const char* damage;
    const char* undo;
    std::string error_start;  // empty: the export succeeds
  };
  const Case cases[] = {
      {"ALTER TABLE app_settings RENAME TO away", "ALTER TABLE away RENAME TO app_settings",
       "Error leyendo settings: "},
      {"ALTER TABLE sync_rules RENAME TO away", "ALTER TABLE away RENAME TO sync_rules",
       "Error leyendo reglas: "},
      // Pools degrade to none, members to an empty list.
      {"ALTER TABLE jbods RENAME TO away", "ALTER TABLE away RENAME TO jbods", ""},
      {"ALTER TABLE jbod_members RENAME TO away", "ALTER TABLE away RENAME TO jbod_members", ""},
  };
  // One pool with one member is needed for the last case: when the member table cannot be read,
  // the pool's list must come out empty although a member is stored.
  sql("INSERT INTO jbods (id, name) VALUES ('jbod_1', 'P');"
      "INSERT INTO jbod_members (jbod_id, remote_name) VALUES ('jbod_1', 'r')");
  for (const Case& c : cases) {
    sql(c.damage);
    auto backup = export_config_backup(db);
    if (c.error_start.empty()) {
      ASSERT_TRUE(backup.has_value()) << c.damage << ": " << backup.error();
      // When the pool table is the damaged one and no pools come back, this loop has nothing to
      // look at; the successful export is then the whole check.
      for (const JbodBackup& pool : backup->jbods) EXPECT_TRUE(pool.members.empty()) << c.damage;
    } else {
      ASSERT_FALSE(backup.has_value()) << c.damage;
      EXPECT_TRUE(backup.error().starts_with(c.error_start)) << backup.error();
    }
    sql(c.undo);
  }
}

TEST(BackupText, PrettyAndCompactForms) {
  ConfigBackup backup;
  backup.version = 1;
  backup.created_at = "2026-03-01T09:15:02.123456700+00:00";
  backup.google_email = "me@example.com";
  // Covers the escaping: quotes and the line break are written with a backslash, while the slash
  // and the accented letters stand in the text as they are.
  backup.settings = {{"name", "Año \"x\" / é\n"}};
  // The rule is given with "z" before "a", and both texts below expect "a" first: the keys inside
  // a rule are sorted, while the backup's own fields keep a fixed order. A null rule is kept as
  // null rather than dropped.
  backup.rules = {Json::parse(R"({"z":1,"a":[]})"), Json(nullptr)};
  // A member is written as a two-item array, ["remoteA",3], not as an object, and a pool without
  // members still gets its empty list.
  backup.jbods = {{"jbod_1", "JBOD 1", {{"remoteA", 3}}}, {"jbod_2", "Empty", {}}};
  backup.cloud_accounts = {{"remoteA", "", "remoteA"}};

  // Nested values are indented by two spaces, empty arrays stay on one line, and no line break
  // follows the last brace.
  const std::string pretty =
      "{\n"
      "  \"version\": 1,\n"
      "  \"created_at\": \"2026-03-01T09:15:02.123456700+00:00\",\n"
      "  \"google_email\": \"me@example.com\",\n"
      "  \"settings\": [\n"
      "    [\n"
      "      \"name\",\n"
      "      \"Año \\\"x\\\" / é\\n\"\n"
      "    ]\n"
      "  ],\n"
      "  \"rules\": [\n"
      "    {\n"
      "      \"a\": [],\n"
      "      \"z\": 1\n"
      "    },\n"
      "    null\n"
      "  ],\n"
      "  \"jbods\": [\n"
      "    {\n"
      "      \"id\": \"jbod_1\",\n"
      "      \"name\": \"JBOD 1\",\n"
      "      \"members\": [\n"
      "        [\n"
      "          \"remoteA\",\n"
      "          3\n"
      "        ]\n"
      "      ]\n"
      "    },\n"
      "    {\n"
      "      \"id\": \"jbod_2\",\n"
      "      \"name\": \"Empty\",\n"
      "      \"members\": []\n"
      "    }\n"
      "  ],\n"
      "  \"cloud_accounts\": [\n"
      "    {\n"
      "      \"remote_name\": \"remoteA\",\n"
      "      \"provider\": \"\",\n"
      "      \"display_name\": \"remoteA\"\n"
      "    }\n"
      "  ]\n"
      "}";
  auto pretty_text = write_config_backup(backup, BackupForm::Pretty);
  ASSERT_TRUE(pretty_text.has_value());
  EXPECT_EQ(*pretty_text, pretty);
  // These are raw strings, so the backslashes are those of the JSON text itself. Only the layout
  // differs from the pretty form; values, escapes and order of keys are the same.
  const std::string compact =
      R"({"version":1,"created_at":"2026-03-01T09:15:02.123456700+00:00","google_email":"me@example.com",)"
      R"("settings":[["name","Año \"x\" / é\n"]],"rules":[{"a":[],"z":1},null],)"
      R"("jbods":[{"id":"jbod_1","name":"JBOD 1","members":[["remoteA",3]]},{"id":"jbod_2","name":"Empty","members":[]}],)"
      R"("cloud_accounts":[{"remote_name":"remoteA","provider":"","display_name":"remoteA"}]})";
  auto compact_text = write_config_backup(backup, BackupForm::Compact);
  ASSERT_TRUE(compact_text.has_value());
  EXPECT_EQ(*compact_text, compact);

  // Read back, the file gives the same record.
  auto read = parse_config_backup(pretty);
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(read->settings, backup.settings);
  EXPECT_EQ(read->rules, backup.rules);
  EXPECT_EQ(read->jbods[0].members, backup.jbods[0].members);
}

// The expected list runs through the rule's own keys and then, after "targets", through those of
// the first target. That is why "id" and "display_name" can be looked for at that point even
// though "id" was already found once.
TEST(BackupText, RuleKeysAppearInByteOrder) {
  ConfigBackup backup;
  backup.rules.push_back(serialize_backup_sync_rule(sample_rule("i", "n", 5)));
  auto text = write_config_backup(backup, BackupForm::Compact);
  ASSERT_TRUE(text.has_value());
  std::size_t at = 0;
  for (const char* key : {"conflict_strategy", "cron_expression", "custom_excludes", "enabled", "encryption_enabled",
                          "filter_preset", "id", "interval_minutes", "name", "source_path", "strategy",
                          "sync_mode", "targets", "display_name", "id", "jbod_id", "protocol", "remote_name",
                          "remote_path"}) {
    // Each search starts just after the previous match, so a key that is written too early is not
    // found. The quote in front keeps the search for "id" from stopping inside "jbod_id", and the
    // colon keeps it from matching a value.
    const std::size_t found = text->find("\"" + std::string(key) + "\":", at);
    ASSERT_NE(found, std::string::npos) << key << " missing or out of order in " << *text;
    at = found + 1;
  }
  // Fields without a value are written as null instead of being left out. The null pool id is the
  // one of the first sample target.
  EXPECT_NE(text->find(R"("cron_expression":null)"), std::string::npos);
  EXPECT_NE(text->find(R"("jbod_id":null)"), std::string::npos);
}

// Walks the token's states through one upload each. For a case, the fields say what Google and
// Drive answer, then what must have been sent and what must be left of the link.
TEST_F(BackupDb, UploadTaskRenewsOrGivesUpOnTheToken) {
  struct Case {
    const char* name;
    std::int64_t expires_in;  // from now
    std::string refresh_token;
    int token_status;
    std::string token_body;
    bool drive_refuses;
    std::optional<std::string> upload_token;  // none: nothing uploaded
    bool asks_google;
    bool linked_after;
    std::optional<std::string> reauth_after;
  };
  const std::string fresh = R"({"access_token":"fresh-at","expires_in":3600})";
  // The margin is 60 seconds: with 61 left the stored token is used, with 60 it is renewed first.
  // A missing refresh token or an invalid_grant answer ends the link and asks for a new sign-in,
  // but a 500 from the token endpoint only skips this upload and keeps the link for a later try.
  const Case cases[] = {
      {"valid", 61, "rt", 500, "{}", false, "Bearer stored-at", false, true, "false"},
      {"inside the margin", 60, "rt", 200, fresh, false, "Bearer fresh-at", true, true, "false"},
      {"no refresh token", -5, "", 200, fresh, false, std::nullopt, false, false, "true"},
      {"refresh refused", -5, "rt", 400, R"({"error":"invalid_grant"})", false, std::nullopt, true, false, "true"},
      {"refresh fails", -5, "rt", 500, R"({"error":"backend"})", false, std::nullopt, true, true, "false"},
      {"upload fails", 3600, "rt", 500, "{}", true, "Bearer stored-at", false, true, "false"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each case, so that requests and files of an earlier one are not counted.
    test::FakeBackupGoogle side;
    side.token_endpoint(c.token_status, c.token_body);
    // The fake folder starts out empty, so the upload is a creation and this is the step that has
    // to fail.
    if (c.drive_refuses) side.drive.fail(test::DriveStep::Create, 500, R"({"error":"quota"})");
    const QuilmTokens tokens{"stored-at", c.refresh_token, unix_now_secs() + c.expires_in};
    // Saving also sets the reauth flag to "false" again, so a "true" found after the upload was
    // written by the task and not left by an earlier case.
    save_quilm_tokens(db, tokens);

    // Runs on this thread and is done when it returns, so the checks below need no waiting.
    upload_config_backup_task(tokens, "{\"version\": 1}", path());

    EXPECT_EQ(side.asked_for_tokens(), c.asks_google);
    const auto uploads = side.upload_tokens();
    if (c.upload_token) {
      ASSERT_EQ(uploads.size(), 1u);
      EXPECT_EQ(uploads[0], *c.upload_token);
      // A refused upload was still sent with its token, which the check above sees, but it leaves
      // no file behind.
      EXPECT_EQ(side.backup_file(), c.drive_refuses ? std::nullopt : std::optional<std::string>("{\"version\": 1}"));
      for (const auto& entry : side.drive.files()) EXPECT_EQ(entry.parents, std::vector<std::string>{"appDataFolder"});
    } else {
      EXPECT_TRUE(uploads.empty());
    }
    auto stored = load_quilm_tokens(db);
    EXPECT_EQ(stored.has_value(), c.linked_after);
    if (stored) {
      // Asking Google is not enough for a renewal: in "refresh fails" it was asked but gave no
      // token, so the old one must still be stored.
      const bool renewed = c.asks_google && c.upload_token;
      EXPECT_EQ(stored->access_token, renewed ? "fresh-at" : "stored-at");
    }
    EXPECT_EQ(setting("quilm_reauth_required"), c.reauth_after);
  }
}

// At the program's end the background set's token is signalled: an upload
// waiting on a Drive that never answers ends then, instead of holding its
// thread for the whole read time-out, and the link is left as it was.
TEST_F(BackupDb, StopCancelsAnUploadWaitingOnASilentDrive) {
  using namespace std::chrono_literals;
  test::LocalPort silent;
  const std::string url = "http://" + silent.address();
  // Both addresses lead to the silent port, so whichever request the upload makes first is the one
  // left waiting.
  test::ScopedEnv api{"VELTRIMAK_DRIVE_API_URL", url};
  test::ScopedEnv upload{"VELTRIMAK_DRIVE_UPLOAD_URL", url};
  // An hour is left, far beyond the renewal margin, so the task goes to Drive without asking for a
  // new token.
  const QuilmTokens tokens{"stored-at", "rt", unix_now_secs() + 3600};
  save_quilm_tokens(db, tokens);
  std::stop_source stop;
  // Declared after the stop source it refers to, so it is joined before that source is destroyed.
  std::jthread stopper([&] {
    std::this_thread::sleep_for(300ms);
    stop.request_stop();
  });
  const auto start = std::chrono::steady_clock::now();
  upload_config_backup_task(tokens, "{}", path(), stop.get_token());
  // The stop comes after 0.3 seconds; the rest of the limit is slack for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(load_quilm_tokens(db).has_value());
}

// The window is process-wide and cannot be rewound, so the whole road of
// the automatic backup is walked in order, in a fresh process of its own:
// neither an earlier trigger in this program nor this walk can hold another
// test back.
void walk_the_automatic_backup(Database& db) {
  using namespace std::chrono_literals;
  test::FakeBackupGoogle side;
  install_config_backup_upload();
  // Waits before it looks, so that an upload started by mistake has time to leave its requests
  // behind. Nothing may have reached Drive or the token endpoint.
  const auto nothing_started = [&](const char* why) {
    trigger_config_backup(db);
    ASSERT_TRUE(wait_for_config_backup_uploads(10s)) << why;
    EXPECT_TRUE(side.drive.requests().empty() && !side.asked_for_tokens()) << why;
  };
  const auto sql = [&](const char* text) { ASSERT_TRUE(exec(db, text).has_value()) << text; };

  ASSERT_TRUE(insert_sync_rule(db, sample_rule("first", "First", std::nullopt)).has_value());
  nothing_started("not linked");
  // Due for renewal: the upload renews it first.
  side.token_endpoint(200, R"({"access_token":"fresh-at","expires_in":3600})");
  // With 30 seconds left the token is inside the 60-second margin, so the upload expected further
  // down must carry the renewed one.
  save_quilm_tokens(db, {"stored-at", "rt", unix_now_secs() + 30});
  ASSERT_TRUE(set_setting(db, "config_backup_enabled", "false").has_value());
  nothing_started("switched off");
  // Only the exact text "false" was tried as the off switch; "False" leaves the backup on. The
  // value stays in place for the rest of the walk, so the successful upload below confirms it.
  ASSERT_TRUE(set_setting(db, "config_backup_enabled", "False").has_value());
  sql("ALTER TABLE sync_rules RENAME TO away");
  nothing_started("export fails");
  sql("ALTER TABLE away RENAME TO sync_rules");

  // None of the skipped calls used up the window.
  trigger_config_backup(db);
  ASSERT_TRUE(wait_for_config_backup_uploads(10s));
  const auto first = side.backup_file();
  ASSERT_TRUE(first.has_value());
  auto uploaded = parse_config_backup(*first);
  ASSERT_TRUE(uploaded.has_value()) << uploaded.error();
  ASSERT_EQ(uploaded->rules.size(), 1u);
  EXPECT_EQ(uploaded->rules[0]["id"], "first");
  // The list holds one entry, which shows both that a single upload was made and that the renewed
  // token was used for it.
  EXPECT_EQ(side.upload_tokens(), std::vector<std::string>{"Bearer fresh-at"});
  // The renewal was stored through the upload's own connection to this file.
  auto stored = load_quilm_tokens(db);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->access_token, "fresh-at");

  // A change right after waits for a later one.
  const auto requests = side.drive.requests().size();
  // Changes the configuration, so that an upload now would differ from the stored file. Equal
  // request counts then show that the trigger sent nothing, not even a search.
  ASSERT_TRUE(insert_sync_rule(db, sample_rule("second", "Second", std::nullopt)).has_value());
  trigger_config_backup(db);
  ASSERT_TRUE(wait_for_config_backup_uploads(10s));
  EXPECT_EQ(side.drive.requests().size(), requests);
  EXPECT_EQ(side.backup_file(), first);
}

TEST_F(BackupDb, TriggerStartsOneUploadPerMinuteOnlyWhileLinkedAndEnabled) {
  // In this style the child runs the test program anew instead of continuing a copy of this
  // process, so the trigger's process-wide state starts fresh. The fixture is set up again there,
  // with its own database.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The parent sees only the exit code, so the child turns its recorded failures into 1. It leaves
  // by _Exit, which skips destructors and does not flush buffers; hence the flush just before.
  EXPECT_EXIT(
      {
        ::dup2(STDERR_FILENO, STDOUT_FILENO);  // the child's failures show in the report
        walk_the_automatic_backup(db);
        std::fflush(stdout);
        std::_Exit(testing::Test::HasFailure() ? 1 : 0);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vk
