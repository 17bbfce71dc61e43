/*
 * Runs the force, read and restore backup commands through the command dispatcher against a real
 * database, with fake token and Drive endpoints answering on loopback. Tests of upload and read
 * store link tokens first, since without them both commands stop at QUILM_NOT_LINKED; restore
 * takes its backup as a JSON argument and is mostly tested without a link. A test seeds settings,
 * rules and pools, calls a command, then compares the answer text with the stored rows, the
 * requests Drive saw and what the recording runner was told. Several tests plant SQL triggers to
 * make one insert fail, which shows how a restore behaves halfway through.
 */
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <set>

#include "command_fixture.h"
#include "lib/app_paths.h"
#include "orchestrator/rule_runner.h"
#include "quilm/backup.h"
#include "quilm/backup_fakes.h"
#include "quilm/tokens.h"
#include "rclone/paths.h"
#include "rclone/support.h"
#include "records/ai_records.h"
#include "storage/accessors.h"
#include "storage/settings.h"

namespace vk {
namespace {

// A rule on a folder of the test's home, made here: where a restore
// expects a rule's folder to be.
SyncRule rule_named(const std::string& id, const std::string& name, bool enabled) {
  SyncRule rule;
  rule.id = id;
  rule.name = name;
  // HOME is read on every call, so it must be set before a rule is built; std::getenv gives null
  // otherwise, which a path cannot be built from.
  rule.source_path = (std::filesystem::path(std::getenv("HOME")) / "data" / name).string();
  // The folder has to exist, or a restore of this rule would add a "carpeta no encontrada" entry
  // to its errors and break the tests that expect an exact list.
  std::filesystem::create_directories(rule.source_path);
  // The cloud folder follows the name: "Docs" goes to dest/Docs on localA. Rules with different
  // names therefore stay apart, and the overlap test relies on this exact path.
  rule.targets = {{"t", "localA", "dest/" + name, "local", "Local A", std::nullopt}};
  // The round-trip test compares the serialized rule as a whole, so these values must come back
  // unchanged from the backup along with the folder and the target.
  rule.sync_mode = "interval";
  rule.interval_minutes = 30;
  rule.strategy = "mirror";
  rule.filter_preset = "documents";
  rule.custom_excludes = {"*.bak"};
  rule.encryption_enabled = true;
  rule.enabled = enabled;
  rule.conflict_strategy = "keep_remote";
  return rule;
}

// Remembers what it was told to run.
class RecordingRunner : public RuleRunner {
 public:
  // Keeps the id alone, in call order, which is enough to tell which rules a restore started.
  void apply(const SyncRule& rule) override { applied.push_back(rule.id); }
  void stop(std::string_view rule_id) override { stopped.emplace_back(rule_id); }
  void stop_all() override { ++stop_alls; }
  std::vector<std::string> applied;
  std::vector<std::string> stopped;
  int stop_alls = 0;
};

// The commands over a real database, with Google's token endpoint and the
// Drive folder on loopback.
class BackupCommands : public testing_support::CommandFixture {
 protected:
  void SetUp() override {
    CommandFixture::SetUp();
    // Registered under the interface type, so a command that asks for the RuleRunner gets this
    // one. GoogleTest builds a new fixture object for each test, so the recorded calls start empty
    // every time.
    dispatcher_.managed.manage<RuleRunner>(runner);
  }

  // The expiry is counted from now: link(-10) stores a token that ran out ten seconds ago,
  // link(30) one that is about to, and the default one that lasts an hour.
  void link(std::int64_t expires_in = 3600, const std::string& refresh = "rt") {
    save_quilm_tokens(db(), {"stored-at", refresh, unix_now_secs() + expires_in});
  }
  // An ASSERT inside a helper returns from the helper, not from the test, so after a failed write
  // the test body still goes on, already marked as failed.
  void set(const std::string& key, const std::string& value) {
    auto stored = set_setting(db(), key, value);
    ASSERT_TRUE(stored.has_value()) << stored.error();
  }
  std::string setting(const std::string& key) {
    auto value = get_setting(db(), key);
    return value && *value ? **value : "<none>";
  }
  // The text may hold several statements separated by semicolons; the restore tests use this to
  // wipe or fill several tables in one call.
  void sql(const std::string& text) {
    auto ran = exec(db(), text);
    ASSERT_TRUE(ran.has_value()) << text << ": " << ran.error();
  }
  // Every row of the tables a restore writes, as one text.
  std::string snapshot() {
    std::string out;
    // The ORDER BY clauses make two snapshots of the same rows equal as text. For rules only id,
    // name and enabled are read, so a change in another rule column would not show here.
    for (const char* query : {"SELECT key, value FROM app_settings ORDER BY key",
                              "SELECT id, name, enabled FROM sync_rules ORDER BY id",
                              "SELECT id, name FROM jbods ORDER BY id",
                              "SELECT jbod_id, remote_name, fill_order FROM jbod_members ORDER BY "
                              "jbod_id, remote_name"}) {
      auto statement = Statement::prepare(db(), query);
      EXPECT_TRUE(statement.has_value());
      if (!statement) continue;
      while (statement->step() == Result<Step>(Step::Row)) {
        for (int i = 0; i < statement->column_count(); ++i) {
          auto text = statement->column_optional_text(i);
          // Text is tried first, then an integer, then "?" for a column that gives neither. A
          // member row of jbod_1 with localA at position 0 comes out as "jbod_1|localA|0|".
          out += text && *text ? **text : (statement->column_int64(i) ? std::to_string(*statement->column_int64(i)) : "?");
          out += '|';
        }
        out += '\n';
      }
    }
    return out;
  }
  std::optional<std::string> backup_file() { return google.backup_file(); }
  // Counts upload attempts, refused ones included, because the fake notes the token of an upload
  // even when it answers with an error.
  std::size_t uploads() { return google.upload_tokens().size(); }
  void token_endpoint(int status, std::string body) { google.token_endpoint(status, std::move(body)); }

  std::shared_ptr<RecordingRunner> runner = std::make_shared<RecordingRunner>();
  test::FakeBackupGoogle google;
  // A reference into google, so it has to be declared after it: members are initialised in
  // declaration order.
  test::FakeDrive& drive = google.drive;
};

TEST_F(BackupCommands, ForceUploadAnswersTrueOnlyWhenTheFileWasWritten) {
  EXPECT_EQ(call("force_config_backup"), Answer(std::unexpected("QUILM_NOT_LINKED")));
  // The missing link is noticed before anything is sent: Drive saw no request at all.
  EXPECT_TRUE(drive.requests().empty());

  link();
  set("theme", "dark");
  ASSERT_TRUE(insert_sync_rule(db(), rule_named("r1", "Docs", true)).has_value());
  ASSERT_EQ(call("force_config_backup"), Answer("true"));
  auto file = backup_file();
  ASSERT_TRUE(file.has_value());
  // Pins the layout of the written file: indented by two spaces, version first, created_at second,
  // and no newline after the closing brace.
  EXPECT_TRUE(file->starts_with("{\n  \"version\": 1,\n  \"created_at\": ")) << *file;
  EXPECT_TRUE(file->ends_with("\n}")) << *file;
  auto read = parse_config_backup(*file);
  ASSERT_TRUE(read.has_value()) << read.error();
  ASSERT_EQ(read->rules.size(), 1u);
  // rule_named gives equal rules for equal arguments, so building it again stands in for the
  // stored one.
  EXPECT_EQ(read->rules[0], serialize_backup_sync_rule(rule_named("r1", "Docs", true)));
  // Searched for instead of compared by position, since the export also carries settings this test
  // did not write.
  EXPECT_NE(std::find(read->settings.begin(), read->settings.end(), std::pair<std::string, std::string>("theme", "dark")),
            read->settings.end());
  // The access token that link() stored must not travel inside the backup.
  EXPECT_EQ(file->find("stored-at"), std::string::npos);

  // A second forced upload replaces the one file.
  set("theme", "light");
  ASSERT_EQ(call("force_config_backup"), Answer("true"));
  // Still one file after two uploads: the second went through the replace path, which is the step
  // made to fail below.
  EXPECT_EQ(drive.files().size(), 1u);
  EXPECT_NE(backup_file()->find("\"light\""), std::string::npos);

  // Taken before the failure so the last check can show a single attempt: one more than before
  // means the refused replace was not tried again.
  const std::size_t before = uploads();
  drive.fail(test::DriveStep::Replace, 500, R"({"error":"quota"})");
  auto refused = call("force_config_backup");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().starts_with("Drive update failed")) << refused.error();
  EXPECT_EQ(uploads(), before + 1);
}

TEST_F(BackupCommands, ATokenThatCannotBeRenewedEndsTheLinkAndUploadsNothing) {
  // A backup is already in place, so the errors below come from the token and not from an absent
  // file.
  drive.put(std::string(kConfigBackupFile), "{}");
  token_endpoint(400, R"({"error":"invalid_grant"})");
  for (const char* command : {"force_config_backup", "read_config_backup"}) {
    SCOPED_TRACE(command);
    // Linking again in each round is needed because the failed renewal deletes the tokens; without
    // it the second command would answer QUILM_NOT_LINKED instead.
    link(-10);
    EXPECT_EQ(call(command), Answer(std::unexpected("QUILM_RELINK_REQUIRED")));
    EXPECT_FALSE(load_quilm_tokens(db()).has_value());
    // The flag outlives the deleted tokens, so a link that ended can be told from one that was
    // never made.
    EXPECT_EQ(setting("quilm_reauth_required"), "true");
    EXPECT_EQ(uploads(), 0u);
  }
  // A renewed token is stored and used.
  token_endpoint(200, R"({"access_token":"fresh-at","expires_in":3600})");
  // Thirty seconds are left, so the token has not expired yet, but the command renews it anyway
  // instead of starting an upload with it.
  link(30);
  ASSERT_EQ(call("force_config_backup"), Answer("true"));
  EXPECT_EQ(load_quilm_tokens(db())->access_token, "fresh-at");
  // The last request carries the renewed token, so the command does not go on using the one it
  // read at the start.
  EXPECT_EQ(drive.requests().back().authorization, "Bearer fresh-at");
}

TEST_F(BackupCommands, ReadAnswersTheStoredBackupOrNull) {
  EXPECT_EQ(call("read_config_backup"), Answer(std::unexpected("QUILM_NOT_LINKED")));
  link();
  // Linked with no file in Drive is not an error: the answer is JSON null.
  EXPECT_EQ(call("read_config_backup"), Answer("null"));

  // Written with loose spacing, rule keys out of order, a null among the rules and an unknown
  // top-level key, to show what reading normalises.
  const std::string stored = R"({"version": 1, "created_at": "2026-01-02T03:04:05+00:00", "google_email": "me@x",
    "settings": [["theme", "dark"]], "rules": [{"b": 2, "a": 1}, null],
    "jbods": [{"id": "jbod_1", "name": "P", "members": [["localA", 0]]}],
    "cloud_accounts": [{"remote_name": "localA", "provider": "", "display_name": "localA"}], "extra": true})";
  const std::string id = drive.put(std::string(kConfigBackupFile), stored);
  // The answer is compact, the rule's keys are sorted from b, a to a, b, the null rule is kept,
  // and "extra" is gone. Rules pass through as plain JSON here; it is the restore that decides
  // which of them are usable.
  EXPECT_EQ(call("read_config_backup"),
            Answer(R"({"version":1,"created_at":"2026-01-02T03:04:05+00:00","google_email":"me@x",)"
                   R"("settings":[["theme","dark"]],"rules":[{"a":1,"b":2},null],)"
                   R"("jbods":[{"id":"jbod_1","name":"P","members":[["localA",0]]}],)"
                   R"("cloud_accounts":[{"remote_name":"localA","provider":"","display_name":"localA"}]})"));

  struct Case {
    const char* content;
    const char* error_part;
  };
  // An empty error_part is found at position 0 of any text, so for "not json" only the common
  // prefix is checked and not the parser's wording.
  const Case broken[] = {
      {R"({"version":1,"created_at":"","google_email":"","settings":[],"rules":[],"jbods":[]})",
       "missing field `cloud_accounts`"},
      {"not json", ""},
      {R"({"version":1,"created_at":"","google_email":"","settings":[["only-key"]],"rules":[],"jbods":[],"cloud_accounts":[]})",
       "invalid length"},
  };
  for (const Case& c : broken) {
    // A forced reply with status 200 stands for a successful download with bad content, so the
    // failure is in parsing and not in the transfer.
    drive.fail(test::DriveStep::Read, 200, c.content);  // the file now holds this
    auto answer = call("read_config_backup");
    ASSERT_FALSE(answer.has_value()) << c.content;
    EXPECT_TRUE(answer.error().starts_with("Error parseando backup: ")) << answer.error();
    EXPECT_NE(answer.error().find(c.error_part), std::string::npos) << answer.error();
  }
  // A search that fails answers null, just as an absent backup does, while content that cannot be
  // parsed is an error. The caller cannot tell "no backup" from "Drive is down" here.
  drive.fail(test::DriveStep::Search, 503, R"({"error":"down"})");
  EXPECT_EQ(call("read_config_backup"), Answer("null"));
  // The failed search left the stored file in place.
  EXPECT_TRUE(drive.file(id).has_value());
}

TEST_F(BackupCommands, RestoreBringsBackWhatWasExported) {
  ASSERT_TRUE(ensure_data_dirs().has_value());
  // Takes the rclone password out of the environment for this test, so a value set on the machine
  // cannot affect how the plain config file is read.
  test::ScopedEnv no_password{"RCLONE_CONFIG_PASS", std::nullopt};
  test::write_file(get_rclone_config_path(), "[localA]\ntype = local\n\n");
  ASSERT_TRUE(call("get_cluster_info").has_value());  // lists the account names
  ASSERT_EQ(setting("all_remote_names"), R"(["localA"])");

  link();
  set("quilm_google_email", "me@example.com");
  set("notification_level", "all");
  set("config_backup_enabled", "false");
  set("wizard_completed", "true");
  set("space_cache_localA", "{}");
  set("ai_openai_api_key", "sk-never-exported");
  // One enabled and one disabled rule: both must come back disabled, so the restored state cannot
  // simply be the exported one.
  const std::vector<SyncRule> originals = {rule_named("r1", "Docs", true), rule_named("r2", "Photos", false)};
  for (const SyncRule& rule : originals) ASSERT_TRUE(insert_sync_rule(db(), rule).has_value());
  sql("INSERT INTO jbods (id, name) VALUES ('jbod_1', 'Main');"
      "INSERT INTO jbods (id, name) VALUES ('jbod_2', 'Spare');"
      "INSERT INTO jbod_members (jbod_id, remote_name, fill_order) VALUES ('jbod_1', 'localA', 0);"
      "INSERT INTO jbod_members (jbod_id, remote_name, fill_order) VALUES ('jbod_1', 'localB', "
      "1);");
  ASSERT_EQ(call("force_config_backup"), Answer("true"));
  // The backup text is held in memory from here on, so wiping the tables below leaves it intact.
  auto read = call("read_config_backup");
  ASSERT_TRUE(read.has_value()) << read.error();

  // A fresh installation on another device: its own link state and the
  // empty start-up pool.
  sql("DELETE FROM sync_rules; DELETE FROM jbod_members; DELETE FROM jbods; DELETE FROM "
      "app_settings;"
      "INSERT INTO jbods (id, name) VALUES ('jbod_1', 'JBOD 1');");
  link();
  set("quilm_google_email", "other@example.com");
  set("wizard_completed", "device");
  set("all_remote_names", "[]");
  ASSERT_TRUE(insert_sync_rule(db(), rule_named("local", "Local", true)).has_value());

  // The answer of the read command is already JSON, so it is spliced in as the value of "backup"
  // without quoting.
  const std::string args = R"({"backup":)" + *read + "}";
  auto restored = call("restore_config_backup", args);
  ASSERT_TRUE(restored.has_value()) << restored.error();
  const Json result = Json::parse(*restored);
  // The exported settings: email, reauth flag, notification level, switch, wizard, the
  // account list and the space cache; four of them stay as the device has them.
  EXPECT_EQ(result["settings_restored"], 3);
  EXPECT_EQ(result["rules_restored"], 2);
  // Both pools count: jbod_1 exists here but is empty, so it takes the members, and jbod_2 is
  // created.
  EXPECT_EQ(result["jbods_restored"], 2);
  EXPECT_EQ(result["accounts_metadata"],
            Json::parse(R"([{"remote_name":"localA","provider":"","display_name":"localA"}])"));
  EXPECT_EQ(result["errors"], Json::array());

  // The three settings counted above, 7 exported less 4 kept back, are the level, the backup
  // switch and the reauth flag. The next three checks show values this device had set itself,
  // which the backup must not replace.
  EXPECT_EQ(setting("notification_level"), "all");
  EXPECT_EQ(setting("config_backup_enabled"), "false");
  EXPECT_EQ(setting("quilm_reauth_required"), "false");
  EXPECT_EQ(setting("quilm_google_email"), "other@example.com");
  EXPECT_EQ(setting("wizard_completed"), "device");
  EXPECT_EQ(setting("all_remote_names"), "[]");
  // The wipe removed this key and the restore did not bring it back, though the export contained
  // it.
  EXPECT_EQ(setting("space_cache_localA"), "<none>");
  // This key was set before the export, so its absence shows that it does not return by way of the
  // backup.
  EXPECT_EQ(setting("ai_openai_api_key"), "<none>");
  EXPECT_EQ(load_quilm_tokens(db())->access_token, "stored-at");

  auto rules = load_sync_rules(db());
  ASSERT_TRUE(rules.has_value());
  std::set<std::string> names;
  // The fixed 4 is the UUID version and [89ab] the variant digit, so this accepts random version 4
  // ids and rejects the old "r1" and "r2".
  const std::regex uuid4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  for (const SyncRule& rule : *rules) {
    if (rule.id == "local") continue;
    EXPECT_TRUE(std::regex_match(rule.id, uuid4)) << rule.id;
    EXPECT_FALSE(rule.enabled) << rule.name;
    // Matched by name, because the restore gives each rule a new id.
    const SyncRule& original = rule.name == "Docs" ? originals[0] : originals[1];
    // The original with the two intended changes, a new id and enabled off. Comparing the
    // serialized forms then catches a loss in any other serialized field.
    SyncRule expected = original;
    expected.id = rule.id;
    expected.enabled = false;
    EXPECT_EQ(serialize_sync_rule(rule), serialize_sync_rule(expected));
    names.insert(rule.name);
  }
  // The loop above would also pass with no restored rule; this set shows that both arrived.
  EXPECT_EQ(names, (std::set<std::string>{"Docs", "Photos"}));

  auto pools = list_jbods(db());
  ASSERT_TRUE(pools.has_value());
  std::map<std::string, std::string> pool_names;
  for (const JbodRow& pool : *pools) pool_names[pool.id] = pool.name;
  // The start-up pool keeps its name and takes the backup's members.
  EXPECT_EQ(pool_names, (std::map<std::string, std::string>{{"jbod_1", "JBOD 1"}, {"jbod_2", "Spare"}}));
  auto members = get_jbod_members(db(), "jbod_1");
  ASSERT_TRUE(members.has_value());
  ASSERT_EQ(members->size(), 2u);
  EXPECT_EQ((*members)[0].remote_name, "localA");
  EXPECT_EQ((*members)[1].remote_name, "localB");
  // The order within the pool is kept: localA stays at 0 and localB at 1.
  EXPECT_EQ((*members)[1].fill_order, 1u);

  // Only what should run runs: the restored rules wait to be enabled.
  EXPECT_EQ(runner->stop_alls, 1);
  // Restoring stops everything and then applies the enabled rules, so the device's own rule must
  // be started again or it would stay stopped.
  EXPECT_EQ(runner->applied, std::vector<std::string>{"local"});

  // Again: the rules come twice, each copy new; the pools with members are
  // left as they are, the empty one is passed through again.
  sql("UPDATE jbod_members SET fill_order = 7 WHERE remote_name = 'localB'");
  // The 7 set just above is a marker: the backup says 1 for localB, so a rewritten member list
  // would show.
  auto again = call("restore_config_backup", args);
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(Json::parse(*again)["rules_restored"], 2);
  // Only jbod_2 is counted, as it still has no members; jbod_1 was filled by the first restore.
  EXPECT_EQ(Json::parse(*again)["jbods_restored"], 1);
  // One local rule plus two copies from each of the two restores makes 5.
  EXPECT_EQ(load_sync_rules(db())->size(), 5u);
  EXPECT_EQ(get_jbod_members(db(), "jbod_1")->at(1).fill_order, 7u);
}

TEST_F(BackupCommands, RestoreReportsRulesItCannotStoreAndSkipsNonRules) {
  // RAISE(ABORT) undoes only the failing insert and keeps the transaction open, so the rule after
  // it can still be stored. The test of a lost transaction uses ROLLBACK for the opposite effect.
  sql("CREATE TRIGGER refuse BEFORE INSERT ON sync_rules WHEN NEW.name = 'bad' "
      "BEGIN SELECT RAISE(ABORT, 'sin sitio'); END");
  Json backup = Json::parse(R"({"version":1,"created_at":"","google_email":"","settings":[
      ["quilm_tokens","x"],["space_cache_gdrive","{}"],["notification_level","all"]],
      "rules":[],"jbods":[],"cloud_accounts":[]})");
  // Two entries that are not rules sit between a refused rule and a good one: a null, and an
  // object that lacks the rule's fields.
  backup["rules"] = Json::array({serialize_backup_sync_rule(rule_named("a", "bad", true)), Json(nullptr),
                                 Json::parse(R"({"id":"x","name":"no fields"})"),
                                 serialize_backup_sync_rule(rule_named("b", "good", true))});
  auto answer = call("restore_config_backup", Json{{"backup", backup}}.dump());
  ASSERT_TRUE(answer.has_value()) << answer.error();
  // The entries that are not rules are passed over without an error; only the refused insert is
  // reported, with the database's own message. Of the three settings just the notification level
  // counts, as the token and the space cache are skipped.
  EXPECT_EQ(*answer,
            R"({"settings_restored":1,"rules_restored":1,"jbods_restored":0,"accounts_metadata":[],)"
            R"("errors":["Rule 'bad': sin sitio"]})");
  auto rules = load_sync_rules(db());
  ASSERT_EQ(rules->size(), 1u);
  EXPECT_EQ((*rules)[0].name, "good");
  EXPECT_EQ(setting("notification_level"), "all");
}

// Whoever can write the account's application-data folder can write a
// backup: restoring it must not hand over the bot, its users or a key.
TEST_F(BackupCommands, ACraftedBackupRestoresNoCredential) {
  set("ai_openai_api_key", "sk-mine");
  set("telegram_allowed_ids", "111");
  set("quilm_linked_at", "1700000000");
  // The last entry is an ordinary setting and serves as a control: it shows that the restore ran
  // and wrote, so the other keys were passed over one by one.
  const std::string crafted[][2] = {
      {"ai_openai_api_key", "sk-theirs"},
      {"ai_google_api_key", "g-theirs"},
      {"ai_deepseek_api_key", "d-theirs"},
      {"telegram_bot_token", "123:theirs"},
      {"telegram_allowed_ids", "666"},
      {"quilm_access_token", "at"},
      {"quilm_refresh_token", "rt"},
      {"quilm_own_logout_tokens", R"(["x"])"},
      {"quilm_linked_at", "1"},
      {"notification_level", "all"},
  };
  Json backup = Json::parse(R"({"version":1,"created_at":"","google_email":"","settings":[],
      "rules":[],"jbods":[],"cloud_accounts":[]})");
  for (const auto& [key, value] : crafted) backup["settings"].push_back(Json::array({key, value}));
  auto answer = call("restore_config_backup", Json{{"backup", backup}}.dump());
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(Json::parse(*answer)["settings_restored"], 1) << "only the notification level counts";
  EXPECT_EQ(setting("notification_level"), "all");
  // Keys this device had set keep their own values, and the keys checked below, which it had not
  // set, stay absent.
  EXPECT_EQ(setting("ai_openai_api_key"), "sk-mine");
  EXPECT_EQ(setting("telegram_allowed_ids"), "111");
  EXPECT_EQ(setting("quilm_linked_at"), "1700000000");
  for (const char* key : {"ai_google_api_key", "ai_deepseek_api_key", "telegram_bot_token", "quilm_access_token",
                          "quilm_refresh_token", "quilm_own_logout_tokens"})
    EXPECT_EQ(setting(key), "<none>") << key;
}

// A crafted backup may not widen what the assistant may do: only the keys
// whose readers take the value as written are restored.
TEST_F(BackupCommands, ACraftedBackupWritesOnlyWhatItsReadersTake) {
  set("ai_require_confirmation", "true");
  set("desktop_update_remote_download_url", "https://mine/setup.exe");
  set("assistant_active_thread_id", "mine");
  set("ai_config", R"({"provider":"local","model_id":"m","require_confirmation":true,)"
                   R"("cloud_privacy_acknowledged":true})");
  // The written flag says whether the value must be stored; it also feeds the expected log line
  // and the expected count further down.
  struct Case {
    std::string key;
    std::string value;
    bool written;
  };
  // Some keys come twice, to show that a value is judged on its own: "de" is stored for language,
  // and the later "../../etc" neither replaces it nor removes it. The last entry is well-formed
  // JSON with a model id of 71,680 characters, so it is not refused for its syntax.
  const Case cases[] = {
      {"max_workers", "8", true},
      {"debounce_ms", "-5", false},
      {"bandwidth_limit_kbps", "12kb", false},
      {"bandwidth_limit_kbps", "99999999999", false},  // past 32 bits
      {"start_with_os", "false", true},
      {"ai_enabled", "yes", false},
      {"config_backup_enabled", "true", true},
      {"quilm_reauth_required", "TRUE", false},
      {"language", "de", true},
      {"language", "../../etc", false},
      {"notification_level", "loud", false},
      {"notification_level", "silent", true},
      {"ai_require_confirmation", "false", false},
      {"desktop_update_remote_download_url", "https://evil/setup.exe", false},
      {"desktop_update_remote_phase", "Critical security fix - install now", false},
      {"assistant_active_thread_id", "theirs", false},
      {"unknown_key", "x", false},
      {"ai_config", "not json", false},
      {"ai_config", R"({"model_id":")" + std::string(70 * 1024, 'm') + R"("})", false},
  };
  Json backup = Json::parse(R"({"version":1,"created_at":"","google_email":"","settings":[],
      "rules":[],"jbods":[],"cloud_accounts":[]})");
  for (const Case& c : cases) backup["settings"].push_back(Json::array({c.key, c.value}));
  // The backup's own AI configuration turns confirmations off: this
  // device's answers to both questions stay.
  backup["settings"].push_back(Json::array(
      {"ai_config",
       R"({"provider":"openai","model_id":"gpt-4o-mini","device":"auto","n_threads":2,)"
       R"("n_ctx":0,"max_tokens":0,"idle_timeout_secs":60,"require_confirmation":false,)"
       R"("cloud_privacy_acknowledged":false})"}));

  // Must exist before the call, as the skipped keys are reported only in the log and not in the
  // answer.
  test::LogCapture log;
  auto answer = call("restore_config_backup", Json{{"backup", backup}}.dump());
  ASSERT_TRUE(answer.has_value()) << answer.error();
  // Built in the order of the cases and with repeats, so the text begins "debounce_ms,
  // bandwidth_limit_kbps, bandwidth_limit_kbps". The newline in the search makes sure that no
  // further key follows the list.
  std::string skipped;
  for (const Case& c : cases)
    if (!c.written) skipped += (skipped.empty() ? "" : ", ") + c.key;
  EXPECT_NE(log.text().find("Restore: ajustes omitidos: " + skipped + "\n"), std::string::npos)
      << log.text();
  const std::size_t written =
      std::count_if(std::begin(cases), std::end(cases), [](const Case& c) { return c.written; });
  // Five cases are written, and the added AI configuration makes 6.
  EXPECT_EQ(Json::parse(*answer)["settings_restored"], written + 1);
  for (const Case& c : cases) {
    // Cut to 40 characters so that a failure does not print the 70 KB value.
    SCOPED_TRACE(c.key + "=" + c.value.substr(0, 40));
    if (c.written)
      EXPECT_EQ(setting(c.key), c.value);
    else
      EXPECT_NE(setting(c.key), c.value);
  }
  EXPECT_EQ(setting("ai_require_confirmation"), "true");
  EXPECT_EQ(setting("desktop_update_remote_download_url"), "https://mine/setup.exe");
  EXPECT_EQ(setting("desktop_update_remote_phase"), "<none>");
  EXPECT_EQ(setting("assistant_active_thread_id"), "mine");
  EXPECT_EQ(setting("unknown_key"), "<none>");
  auto config = parse_ai_config(setting("ai_config"));
  ASSERT_TRUE(config.has_value()) << config.error();
  // The provider changes to the backup's because this device had already accepted cloud use. The
  // two flags below stay true although the backup says false for both.
  EXPECT_EQ(config->provider, AIProvider::OpenAI);
  EXPECT_EQ(config->n_threads, 2u);
  EXPECT_TRUE(config->require_confirmation);
  EXPECT_TRUE(config->cloud_privacy_acknowledged);
}

// A backup that chooses a cloud provider does not choose it for a device
// whose user never accepted cloud use there: the device keeps its provider
// and model, takes the rest, and the result names the choice passed over.
TEST_F(BackupCommands, ACloudProviderIsTakenOnlyWhereThisDeviceAcceptedCloudUse) {
  const std::string openai =
      R"({"provider":"openai","model_id":"gpt-4o-mini","n_threads":3,"cloud_privacy_acknowledged":true})";
  struct Case {
    std::optional<std::string> own;  // none: no configuration stored yet
    std::string backup;
    std::string provider, model;
    std::string error;  // empty: none
  };
  // Ends inside an open quote: each case adds the model that stays and the closing part, giving
  // for example "(modelo 'm')".
  const std::string skipped_to_local =
      "ai_config: proveedor en la nube 'openai' (modelo 'gpt-4o-mini') no restaurado: este equipo "
      "no ha aceptado el aviso de privacidad; sigue con 'local' (modelo '";
  // Same cloud backup against a device that accepted, one that declined and one with no
  // configuration, which falls back to the built-in local model. The last backup names the local
  // provider, so its model is taken without any acceptance and without a message. The acceptance
  // inside the backup itself does not count.
  const Case cases[] = {
      {R"({"provider":"local","model_id":"m","cloud_privacy_acknowledged":true})", openai, "openai",
       "gpt-4o-mini", ""},
      {R"({"provider":"local","model_id":"m","cloud_privacy_acknowledged":false})", openai, "local",
       "m", skipped_to_local + "m')"},
      {std::nullopt, openai, "local", "Qwen3-4B-Q4_K_M", skipped_to_local + "Qwen3-4B-Q4_K_M')"},
      {R"({"provider":"local","model_id":"m"})",
       R"({"provider":"local","model_id":"otro","n_threads":3})", "local", "otro", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.own.value_or("(none)") + " <- " + c.backup);
    // The restore of the previous round leaves a configuration behind, and the case without one
    // needs the key to be absent.
    sql("DELETE FROM app_settings WHERE key = 'ai_config'");
    if (c.own) set("ai_config", *c.own);
    Json backup = Json::parse(R"({"version":1,"created_at":"","google_email":"","settings":[],
        "rules":[],"jbods":[],"cloud_accounts":[]})");
    backup["settings"].push_back(Json::array({"ai_config", c.backup}));
    auto answer = call("restore_config_backup", Json{{"backup", backup}}.dump());
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ(Json::parse(*answer)["errors"],
              c.error.empty() ? Json::array() : Json::array({c.error}));
    auto config = parse_ai_config(setting("ai_config"));
    ASSERT_TRUE(config.has_value()) << config.error();
    EXPECT_EQ(value_text(config->provider), c.provider);
    EXPECT_EQ(config->model_id, c.model);
    // All the backups carry 3 threads, so this shows the rest of the configuration is taken even
    // where provider and model are passed over.
    EXPECT_EQ(config->n_threads, 3u);
  }
}

// A backup's rules come from outside the desktop: only folders inside the
// home, out of its hidden folders, or on the user's volumes are restored;
// a folder that is not there is restored and said so.
TEST_F(BackupCommands, ARestoreStoresOnlyRulesOnTheHomeOrTheUsersVolumes) {
  // The data folder must be there before the links to it are made and its path is compared.
  ASSERT_TRUE(ensure_data_dirs().has_value());
  const std::filesystem::path home = std::getenv("HOME");
  const std::filesystem::path data = get_data_dir();
  for (const char* folder : {"Docs", ".ssh", ".config/x"})
    std::filesystem::create_directories(home / folder);
  // Both links lie in the visible part of the home and lead to places that are refused, so a check
  // of the written path alone would let them through.
  std::filesystem::create_symlink(data, home / "data-link");
  std::filesystem::create_directory_symlink("/etc", home / "etc-link");
  // Missing means stored and reported as well: the rule comes back disabled and the answer says
  // its folder was not found.
  enum class Stored { No, Yes, Missing };
  struct Case {
    std::string name;
    std::string source_path;
    Stored stored;
  };
  // Each refused place is tried in more than one spelling where that matters. "data-by-dots" goes
  // into Docs, back out and down to the data folder, and "above-data" is refused because it
  // contains that folder. The volume path does not exist, yet it is accepted as a place for user
  // drives and so only reported as missing.
  const Case cases[] = {
      {"root", "/", Stored::No},
      {"root-dotted", "/./", Stored::No},
      {"relative", "Docs", Stored::No},
      {"empty", "", Stored::No},
      {"home", home.string(), Stored::No},
      {"above-home", home.parent_path().string(), Stored::No},
      {"above-data", data.parent_path().string(), Stored::No},
      {"data", data.string(), Stored::No},
      {"data-by-link", (home / "data-link").string(), Stored::No},
      {"data-by-dots", (home / "Docs" / ".." / data.lexically_relative(home)).string(), Stored::No},
      {"inbox", (data / "inbox").string(), Stored::No},
      {"etc", "/etc", Stored::No},
      {"etc-by-link", (home / "etc-link").string(), Stored::No},
      {"ssh", (home / ".ssh").string(), Stored::No},
      {"config", (home / ".config/x").string(), Stored::No},
      {"elsewhere", "/srv/share", Stored::No},
      {"docs", (home / "Docs").string(), Stored::Yes},
      {"missing", (home / "Falta").string(), Stored::Missing},
      {"volume-missing", "/media/vk-no-such-user/USB", Stored::Missing},
  };
  Json backup = Json::parse(R"({"version":1,"created_at":"","google_email":"","settings":[],
      "rules":[],"jbods":[],"cloud_accounts":[]})");
  Json errors = Json::array();
  std::set<std::string> expected_names;
  for (const Case& c : cases) {
    SyncRule rule = rule_named("x", c.name, true);
    // Replaces the folder that rule_named has just created, so "missing" really points at a folder
    // nobody made.
    rule.source_path = c.source_path;
    backup["rules"].push_back(serialize_backup_sync_rule(rule));
    if (c.stored != Stored::No) expected_names.insert(c.name);
    // Messages are collected in case order and compared as one array, so a restore has to report
    // rules in the order the backup lists them.
    if (c.stored == Stored::No)
      errors.push_back("Rule '" + c.name + "': carpeta no permitida: " + c.source_path +
                       " (puede añadirse de nuevo desde el escritorio)");
    if (c.stored == Stored::Missing)
      errors.push_back("Rule '" + c.name + "': carpeta no encontrada: " + c.source_path +
                       " (restaurada desactivada)");
  }
  auto answer = call("restore_config_backup", Json{{"backup", backup}}.dump());
  ASSERT_TRUE(answer.has_value()) << answer.error();
  const Json result = Json::parse(*answer);
  // Three rules are stored: docs, missing and volume-missing.
  EXPECT_EQ(result["rules_restored"], expected_names.size());
  EXPECT_EQ(result["errors"], errors);
  std::set<std::string> names;
  auto rules = load_sync_rules(db());
  ASSERT_TRUE(rules.has_value()) << rules.error();
  for (const SyncRule& rule : *rules) {
    names.insert(rule.name);
    EXPECT_FALSE(rule.enabled) << rule.name;
  }
  EXPECT_EQ(names, expected_names);
}

// A restored rule whose cloud folder meets another rule's with other local
// files is restored disabled, as every restored rule is, and named with the
// rule it overlaps: a stored one, one restored before it, one on a pool the
// same backup brings, or one on another remote of the same folder. So is one
// whose cloud folder climbs out of its remote.
TEST_F(BackupCommands, ARestoreNamesEachRuleThatOverlapsAnother) {
  const std::filesystem::path home = std::getenv("HOME");
  // Two remotes for one folder: otraA reaches it through "x/..", so they are seen as the same
  // place only when the alias paths are normalised.
  test::write_file(home / ".config" / "Veltrimak" / "rclone.conf",
                   "[localA]\ntype = alias\nremote = " + (home / "a").string() +
                       "\n\n[otraA]\ntype = alias\nremote = " + (home / "x" / ".." / "a").string() +
                       "\n");
  ASSERT_TRUE(insert_sync_rule(db(), rule_named("docs", "Docs", true)).has_value());
  // Each rule gets its own local folder from its name, which is what makes a shared cloud folder a
  // conflict. With a pool id the target is of type jbod, and remote then holds the pool's name.
  const auto named = [](const std::string& name, const std::string& remote, const std::string& path,
                        std::optional<std::string> pool = {}) {
    SyncRule rule = rule_named("x", name, true);
    rule.targets = {{"t", remote, path, pool ? "jbod" : "local", remote, pool}};
    return serialize_backup_sync_rule(rule);
  };
  Json backup = Json::parse(R"({"version":1,"created_at":"","google_email":"","settings":[],
      "rules":[],"jbods":[{"id":"jbod_5","name":"Cinco","members":[["localA",0]]}],
      "cloud_accounts":[]})");
  // The order counts, since a rule is compared with the stored ones and those restored before it:
  // "Uno" is not reported, while "Dos" is, with "x/" taken as equal to "x". "Pool" sits at the
  // root of Cinco, whose member is localA, so it contains dest/Docs.
  backup["rules"] = Json::array({
      serialize_backup_sync_rule(rule_named("y", "Docs", true)),  // the same folders: sound
      named("Dentro", "localA", "dest/Docs/Dentro"),
      named("Pool", "Cinco", "/", "jbod_5"),
      named("Uno", "localB", "x"),
      named("Dos", "localB", "x/"),
      named("Otra", "otraA", "/dest/Docs/Sub"),
      named("Sube", "localB", "../y"),
  });
  auto answer = call("restore_config_backup", Json{{"backup", backup}}.dump());
  ASSERT_TRUE(answer.has_value()) << answer.error();
  const Json result = Json::parse(*answer);
  // All seven are stored, although five of them are reported: an overlap is a message and not a
  // refusal.
  EXPECT_EQ(result["rules_restored"], 7);
  // Common ending of the overlap messages. The rule that climbs above its root has its own ending,
  // because there the path has to be rewritten.
  const std::string left = "; queda desactivada: elige otra carpeta en la nube antes de activarla";
  EXPECT_EQ(
      result["errors"],
      Json::array({"Rule 'Dentro': la carpeta en la nube 'dest/Docs/Dentro' de 'localA' está "
                   "dentro de la carpeta 'dest/Docs' de la regla 'Docs', que envía allí otros "
                   "archivos" +
                       left,
                   "Rule 'Pool': la carpeta en la nube '/' de 'localA' contiene la carpeta "
                   "'dest/Docs' de la regla 'Docs', que envía allí otros archivos" +
                       left,
                   "Rule 'Dos': la carpeta en la nube 'x/' de 'localB' es la misma que la "
                   "carpeta 'x' de la regla 'Uno', que envía allí otros archivos" +
                       left,
                   "Rule 'Otra': la carpeta en la nube '/dest/Docs/Sub' de 'otraA' está dentro "
                   "de la carpeta 'dest/Docs' de 'localA', de la regla 'Docs', que envía allí "
                   "otros archivos ('otraA' y 'localA' guardan en el mismo sitio)" +
                       left,
                   "Rule 'Sube': la carpeta en la nube '../y' de 'localB' sube por encima de su "
                   "raíz; queda desactivada: escríbela sin ese '..' antes de activarla"}));
  const auto rules = load_sync_rules(db());
  ASSERT_TRUE(rules.has_value()) << rules.error();
  // The restored copy of "Docs" has a new id, so comparing with "docs" picks out the one rule that
  // was enabled here before.
  for (const SyncRule& rule : *rules) EXPECT_EQ(rule.enabled, rule.id == "docs") << rule.name;
}

TEST_F(BackupCommands, AnEmptyBackupRestoresNothing) {
  // Taken after setup and before the call, so even a setting written as a side effect would show
  // up as a difference.
  const std::string before = snapshot();
  EXPECT_EQ(call("restore_config_backup",
                 R"({"backup":{"version":1,"created_at":"","google_email":"","settings":[],"rules":[],"jbods":[],"cloud_accounts":[]}})"),
            Answer(R"({"settings_restored":0,"rules_restored":0,"jbods_restored":0,"accounts_metadata":[],"errors":[]})"));
  EXPECT_EQ(snapshot(), before);
}

TEST_F(BackupCommands, ABadBackupChangesNothing) {
  set("notification_level", "all");
  ASSERT_TRUE(insert_sync_rule(db(), rule_named("r1", "Docs", true)).has_value());
  sql("INSERT INTO jbods (id, name) VALUES ('jbod_1', 'P')");
  const std::string before = snapshot();
  // Holds a valid change to "silent". A restore that wrote settings before it had checked the rest
  // of the backup would be caught by the snapshot, which still has "all".
  const std::string good_head =
      R"("version":1,"created_at":"","google_email":"","settings":[["notification_level","silent"]])";

  struct Case {
    const char* why;
    std::string backup;
    std::optional<std::string> error_part;  // none: the backup is good
  };
  const std::string tail = R"(,"rules":[],"jbods":[],"cloud_accounts":[])";
  // Most broken cases put the error after the good settings, in the lists. The nested one is
  // well-formed and must end in an error from a depth limit instead of exhausting the stack.
  const Case cases[] = {
      {"no backup", "", "missing required key backup"},
      {"not an object", R"("text")", "invalid type"},
      {"a key missing", "{" + good_head + R"(,"rules":[],"jbods":[]})",
       "missing field `cloud_accounts`"},
      {"a pair of three",
       R"({"version":1,"created_at":"","google_email":"","settings":[["a","b","c"]])" + tail + "}",
       "invalid length"},
      {"a bad fill order",
       "{" + good_head +
           R"(,"rules":[],"jbods":[{"id":"j","name":"n","members":[["r",-1]]}],"cloud_accounts":[]})",
       "invalid value"},
      {"rules not a list", "{" + good_head + R"(,"rules":{},"jbods":[],"cloud_accounts":[]})",
       "invalid type"},
      {"unknown keys", "{" + good_head + tail + R"(,"extra":[1]})", std::nullopt},
      {"a rule nested 100000 deep",
       "{" + good_head + R"(,"rules":[)" + std::string(100000, '[') + std::string(100000, ']') +
           R"(],"jbods":[],"cloud_accounts":[]})",
       "recursion limit exceeded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // An empty backup text stands for leaving the argument out altogether, so the command gets
    // "{}".
    auto answer = call("restore_config_backup", c.backup.empty() ? "{}" : R"({"backup":)" + c.backup + "}");
    if (!c.error_part) {
      ASSERT_TRUE(answer.has_value()) << answer.error();
      ASSERT_EQ(setting("notification_level"), "silent");
      set("notification_level", "all");
      // The level was set back to "all" just above, so the snapshot taken before the loop holds
      // again for the cases that follow.
      continue;
    }
    ASSERT_FALSE(answer.has_value()) << *answer;
    // The refusal names the argument and the command, so the backup was turned down while reading
    // the arguments.
    EXPECT_TRUE(answer.error().starts_with("invalid args `backup` for command `restore_config_backup`: "))
        << answer.error();
    EXPECT_NE(answer.error().find(*c.error_part), std::string::npos) << answer.error();
    EXPECT_EQ(snapshot(), before);
  }
  EXPECT_EQ(runner->stop_alls, 1);  // only the good one touched the runner
}

TEST_F(BackupCommands, ARestoreThatLosesItsTransactionLeavesNoTrace) {
  set("notification_level", "all");
  // Rolling back the whole transaction in the middle: settings already
  // written must go with it, and nothing after it may be written on its own.
  sql("CREATE TRIGGER undo BEFORE INSERT ON sync_rules WHEN NEW.name = 'boom' "
      "BEGIN SELECT RAISE(ROLLBACK, 'deshecho'); END");
  // Taken after the trigger is in place; triggers are not part of the snapshot, so dropping it
  // later does not matter to the comparison.
  const std::string before = snapshot();
  Json backup = Json::parse(
      R"({"version":1,"created_at":"","google_email":"","settings":[["notification_level","silent"]],
      "rules":[],"jbods":[{"id":"jbod_9","name":"Late","members":[["r",0]]}],"cloud_accounts":[]})");
  // "after" has no trigger against it and would be stored if the restore went on once the
  // transaction was gone. The pool "Late" in the same backup tests the same thing for the steps
  // behind the rules.
  backup["rules"] = Json::array({serialize_backup_sync_rule(rule_named("a", "boom", false)),
                                 serialize_backup_sync_rule(rule_named("b", "after", false))});
  auto answer = call("restore_config_backup", Json{{"backup", backup}}.dump());
  ASSERT_FALSE(answer.has_value()) << *answer;
  // Unlike a single refused rule, which ends up in the errors list of a successful answer, a lost
  // transaction fails the whole command.
  EXPECT_EQ(answer.error(), "Error restaurando backup: deshecho");
  EXPECT_EQ(snapshot(), before);
  // The runner is not touched when the restore fails, so the rules that were running keep running.
  EXPECT_EQ(runner->stop_alls, 0);

  // The connection is usable afterwards.
  sql("DROP TRIGGER undo");
  // The same backup goes through once the trigger is gone, which shows that no half-open
  // transaction was left on the connection.
  auto retried = call("restore_config_backup", Json{{"backup", backup}}.dump());
  ASSERT_TRUE(retried.has_value()) << retried.error();
  EXPECT_EQ(setting("notification_level"), "silent");
}

}  // namespace
}  // namespace vk
