// The remote control against a real database and a loopback Drive: queue
// files as the companion writes them, the reply file, the reset, and each
// command's effect and result text.
#include "quilm/remote_control.h"

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <thread>

#include "crypto/crypto.h"
#include "lib/owned_thread.h"
#include "orchestrator/orchestrator.h"
#include "quilm/fake_drive.h"
#include "quilm/session_manager.h"
#include "quilm/tokens.h"
#include "rclone/context.h"
#include "rclone/paths.h"
#include "rclone/support.h"
#include "rclone/testing.h"
#include "storage/accessors.h"
#include "storage/settings.h"

namespace vk {
namespace {

using test::DriveStep;
using test::ScopedEnv;

// The watcher side of a rule, as the program's runner is told it.
class RecordingRunner : public RuleRunner {
 public:
  // The rule's own flag goes into the text, so "apply r1 off" shows that switching a rule off
  // still reaches the runner as an apply, not as a stop.
  void apply(const SyncRule& rule) override { calls.push_back("apply " + rule.id + (rule.enabled ? " on" : " off")); }
  void stop(std::string_view rule_id) override { calls.push_back("stop " + std::string(rule_id)); }
  void stop_all() override { calls.push_back("stop all"); }
  // Kept in the order the calls came. The list grows for the whole test, so a test checking a
  // single command clears it first.
  std::vector<std::string> calls;
};

// Builds a rule that can be stored as it is, its folder derived from the id: rule("r1", true)
// watches /data/r1. Tests that expect a remote switch to turn a rule on replace source_path with
// an accepted folder first.
SyncRule rule(const std::string& id, bool enabled) {
  SyncRule r;
  r.id = id;
  r.name = "Rule " + id;
  r.source_path = "/data/" + id;
  r.sync_mode = "realtime";
  r.strategy = "copy";
  r.filter_preset = "none";
  r.conflict_strategy = "newer";
  r.enabled = enabled;
  return r;
}

// Each test gets a RemoteControl wired to a database in its own temporary folder, a recording
// runner and a loopback Drive reached through environment variables. Tests mostly go through
// process() or result_of() and then look at what is left: the files on the Drive, the rows in the
// database, the events in the channel and the runner's calls.
class RemoteControlTest : public testing::Test {
 protected:
  // Runs once for the suite, ahead of the first SetUp, so the crypto key is in place before a test
  // saves or loads tokens.
  static void SetUpTestSuite() { init_crypto(std::string(64, 'c')); }
  void SetUp() override {
    auto opened = open_database(dir.path() / "veltrimak.db");
    ASSERT_TRUE(opened.has_value()) << opened.error();
    // The opened database moves into the control, which owns it from here on; db() reaches it
    // through the control, so a test reads the same connection the commands write to.
    control.db = make_shared_db(std::move(*opened));
    control.paused = std::make_shared<PauseFlag>();
    control.events = std::make_shared<EventChannel>(kEventChannelSlots);
    // The queue gets the path of the database file, not the control's connection, yet pausing
    // through a command shows up in control.queue->paused().
    control.queue = make_task_queue(dir.path() / "veltrimak.db");
    // Shared with the fixture's own pointer, so the calls can still be read after the control has
    // made them.
    control.runner = runner;
  }
  Database& db() { return control.db->db; }
  // A failed ASSERT here returns from this helper, not from the test, which goes on with the
  // failure recorded.
  void sql(const std::string& statement) { ASSERT_TRUE(exec(db(), statement)) << statement; }

  // Runs one cycle's processing of `queue` as downloaded, the Drive file
  // holding `file_now` by then (default: the same text).
  void process(const std::string& queue, std::optional<std::string> file_now = std::nullopt) {
    // The text handed over as downloaded and the text on the Drive are set separately. When they
    // differ, it is as if the companion had written to the file after the download and before the
    // reset.
    drive.set(std::string(kCommandQueueFile), file_now.value_or(queue));
    process_remote_commands(control, "tok", queue);
  }
  // Gives nullopt when no file has the name, which lets a test tell a reply file that was not
  // created from one that is empty.
  std::optional<std::string> file(std::string_view name) {
    for (const auto& entry : drive.files())
      if (entry.name == name) return entry.content;
    return std::nullopt;
  }
  // Null when there is no reply file. A reply file that is not valid JSON makes the parse throw,
  // which fails the test.
  Json responses() {
    auto text = file(kResponseQueueFile);
    if (!text) return Json();
    return Json::parse(*text)["responses"];
  }
  // The result of one command run alone through the processor.
  Json result_of(const std::string& type, const std::optional<std::string>& payload = std::nullopt) {
    // Without a payload the member is left out altogether, which is not the same as a null or an
    // empty string.
    Json command{{"id", "x"}, {"type", type}};
    if (payload) command["payload"] = *payload;
    // The payload travels as a string holding JSON, so its quotes are escaped a second time by
    // this dump.
    process(Json{{"commands", Json::array({command})}}.dump());
    Json replies = responses();
    // A wrong count is reported without leaving the function, so the next line must cope with an
    // empty list before it takes element 0.
    EXPECT_EQ(replies.size(), 1u) << type;
    return replies.empty() ? Json() : replies[0]["result"];
  }
  // Counts the requests that could change the Drive, so 0 means that neither the replies nor the
  // reset were attempted.
  std::size_t writes() {
    std::size_t n = 0;
    for (const auto& r : drive.requests())
      if (r.method != "GET") ++n;
    return n;
  }

  // The order of these members matters. The Drive must exist before the variables that take its
  // address, and since members are destroyed in reverse, the control goes first and the folder
  // holding its database last.
  test::TempDir dir;
  test::FakeDrive drive;
  ScopedEnv api{"VELTRIMAK_DRIVE_API_URL", drive.url()};
  ScopedEnv upload{"VELTRIMAK_DRIVE_UPLOAD_URL", drive.url()};
  ScopedEnv tmp{"TMPDIR", dir.path().string()};
  std::shared_ptr<RecordingRunner> runner = std::make_shared<RecordingRunner>();
  RemoteControl control;
};

// A queue is taken whole or not at all: one malformed entry keeps the valid ones beside it from
// running, and the file is left for a later cycle.
TEST_F(RemoteControlTest, QueueFilesThatRunNothing) {
  struct Case {
    const char* name;
    std::string queue;
  };
  // Where a row holds a well-formed pause_sync next to a bad entry, the flag checked at the end of
  // the loop would betray a processor that ran the good part first.
  const Case cases[] = {
      {"empty", R"({"commands":[]})"},
      {"not JSON", "commands"},
      {"no commands", R"({"queue":[]})"},
      {"a second entry without type", R"({"commands":[{"id":"1","type":"pause_sync"},{"id":"2"}]})"},
      {"an entry without id", R"({"commands":[{"type":"pause_sync"}]})"},
      {"a key given twice", R"({"commands":[{"id":"1","type":"pause_sync","type":"pause_sync"}]})"},
      {"a payload object", R"({"commands":[{"id":"1","type":"pause_sync"},{"id":"2","type":"toggle_rule","payload":{"rule_id":"r"}}]})"},
      {"a numeric id", R"({"commands":[{"id":1,"type":"pause_sync"}]})"},
  };
  for (const Case& c : cases) {
    // A new Drive for each row keeps its request list apart from the others. Filling it with put()
    // does not count as a request, so the list must still be empty afterwards.
    test::FakeDrive fresh;
    ScopedEnv point("VELTRIMAK_DRIVE_API_URL", fresh.url());
    ScopedEnv point_up("VELTRIMAK_DRIVE_UPLOAD_URL", fresh.url());
    fresh.put(std::string(kCommandQueueFile), c.queue);
    test::LogCapture log;
    process_remote_commands(control, "tok", c.queue);
    // The rejection is silent: an unusable file may be read again at each cycle and would
    // otherwise fill the log.
    EXPECT_EQ(log.text(), "") << c.name;
    EXPECT_TRUE(fresh.requests().empty()) << c.name << ": the file stays and nothing is written";
    // The flag is guarded by its own mutex, so it is read under the lock even though no other
    // thread runs here.
    std::lock_guard lock(control.paused->mutex);
    EXPECT_FALSE(control.paused->paused) << c.name << ": no command ran";
  }
}

// Covers the exact bytes of the reply and the order of the answers. Ids need not be unique: three
// entries share "a" and each gets its own reply in queue order.
TEST_F(RemoteControlTest, TheReplyFileAndTheReset) {
  test::LogCapture log;
  // The batch mixes tolerated oddities with refused ones: an extra member is ignored, a null
  // payload counts as none, and command names are case-sensitive, so Get_Rules is unknown.
  process(R"({"commands":[{"id":"a","type":"pause_sync","extra":1},{"id":"a","type":"Get_Rules","payload":null},)"
          R"({"id":"a","type":"toggle_rule"},{"id":"b","type":"toggle_rule","payload":null},)"
          R"({"id":"c","type":"toggle_cloud_account","payload":"{\"remote_name\":\"q\\\"x\",\"enabled\":false}"}]})");
  const std::string lines = log.text();
  const std::string text = file(kResponseQueueFile).value_or("");
  // Members come in alphabetical order without spaces, and the time is UTC with no fraction or one
  // of 3, 6 or 9 digits. The remote name q"x, escaped twice in the payload, comes back escaped
  // once.
  const std::regex form(
      R"(\{"responses":\[\{"id":"a","result":\{"ok":true,"paused":true\}\},)"
      R"(\{"id":"a","result":\{"error":"Unknown command: Get_Rules"\}\},)"
      R"(\{"id":"a","result":\{"error":"Invalid payload"\}\},\{"id":"b","result":\{"error":"Invalid payload"\}\},)"
      R"(\{"id":"c","result":\{"enabled":false,"ok":true,"remote_name":"q\\"x"\}\}\],)"
      R"("timestamp":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00"\})");
  EXPECT_TRUE(std::regex_match(text, form)) << text;
  // Compared as text, not as parsed JSON, so the reset file has exactly this spelling.
  EXPECT_EQ(file(kCommandQueueFile), R"({"commands":[]})");
  EXPECT_NE(lines.find("Quilm poller: procesados 5 comandos remotos"), std::string::npos) << lines;
  EXPECT_TRUE(control.queue->paused()) << "a remote pause holds the queue back";

  // A second batch replaces the replies of the first.
  process(R"({"commands":[{"id":"z","type":"resume_sync"}]})");
  EXPECT_EQ(responses(), Json::parse(R"([{"id":"z","result":{"ok":true,"paused":false}}])"));
  EXPECT_FALSE(control.queue->paused());
}

// The two uploads fail differently. Lost replies are not made up for by running the commands
// again, while a failed reset leaves the batch in the queue, so a command may run more than once.
TEST_F(RemoteControlTest, AFailedReplyUploadStillResetsAndAFailedResetRunsTheBatchAgain) {
  // No reply file exists yet, so the replies need a Create and fail. The queue file is already
  // there, so its reset is a Replace and goes through.
  drive.fail(DriveStep::Create, 507, "full");
  test::LogCapture log;
  process(R"({"commands":[{"id":"1","type":"pause_sync"}]})");
  EXPECT_NE(log.text().find("procesados 1 comandos"), std::string::npos);
  EXPECT_EQ(file(kResponseQueueFile), std::nullopt);
  EXPECT_EQ(file(kCommandQueueFile), R"({"commands":[]})");

  test::FakeDrive other;
  ScopedEnv point("VELTRIMAK_DRIVE_API_URL", other.url());
  ScopedEnv point_up("VELTRIMAK_DRIVE_UPLOAD_URL", other.url());
  const std::string queue = R"({"commands":[{"id":"2","type":"get_files"}]})";
  other.put(std::string(kCommandQueueFile), queue);
  // With an old reply file in place both uploads are replacements, so the one failing step hits
  // the replies and the reset alike.
  other.put(std::string(kResponseQueueFile), "old");
  other.fail(DriveStep::Replace, 500, "busy");
  process_remote_commands(control, "tok", queue);
  for (const auto& entry : other.files()) {
    if (entry.name == kCommandQueueFile) {
      EXPECT_EQ(entry.content, queue) << "the batch is still queued";
    }
  }
  // Two PATCH requests show that the failed reply upload did not end the cycle before the reset
  // was tried.
  std::size_t uploads = 0;
  for (const auto& r : other.requests()) uploads += r.method == "PATCH";
  EXPECT_EQ(uploads, 2u) << "replies, then the reset, both tried";
}

// A forced logout is left alone when its token is one this device remembered as its own, or when
// it was written before the present link. Such entries are neither answered nor removed.
TEST_F(RemoteControlTest, OwnAndStaleForcedLogoutsStayQueuedForTheirDevice) {
  const QuilmTokens link{"at", "rt", unix_now_secs() + 3600};
  save_quilm_tokens(db(), link);
  ASSERT_TRUE(remember_own_logout_token(db(), "mine"));
  ASSERT_TRUE(store_linked_at(db(), 1'800'000'000));  // 2027-01-15T08:00:00Z
  auto logout = [](const std::string& id, const std::string& token, const std::string& when) {
    Json payload{{"new_session_token", token}, {"reason", "new_login_from_other_device"}, {"timestamp", when}};
    return Json{{"id", id}, {"payload", payload.dump()}, {"type", "force_logout"}};
  };
  // Dated an hour after the link, so the remembered token alone makes this one ours.
  const Json own = logout("logout_1", "mine", "2027-01-15T09:00:00+00:00");
  // Half a second before the link, which also checks that fractions of a second do not upset the
  // comparison.
  const Json stale = logout("logout_2", "theirs", "2027-01-15T07:59:59.5+00:00");
  // Exactly the second of the link. It counts as meant for this link, so the stale test is
  // strictly "earlier than".
  const Json real = logout("logout_3", "theirs", "2027-01-15T08:00:00+00:00");

  // Only entries that are not ours: an empty batch, nothing written.
  process(Json{{"commands", {own, stale}}}.dump());
  // With both entries set aside nothing is left to run, and the cycle then skips the reply and the
  // reset instead of uploading an unchanged queue.
  EXPECT_EQ(writes(), 0u);
  EXPECT_TRUE(load_quilm_tokens(db()).has_value());

  // With another command beside them, they stay in the queue unanswered.
  process(Json{{"commands", {own, Json{{"id", "p"}, {"type", "pause_sync"}}, stale}}}.dump());
  EXPECT_EQ(responses(), Json::parse(R"([{"id":"p","result":{"ok":true,"paused":true}}])"));
  // The reset takes out the entry that ran and keeps the two others in their order.
  EXPECT_EQ(Json::parse(file(kCommandQueueFile).value()), (Json{{"commands", {own, stale}}}));
  EXPECT_TRUE(load_quilm_tokens(db()).has_value()) << "still linked";

  // One meant for this link is run.
  test::LogCapture log;
  process(Json{{"commands", {real}}}.dump());
  EXPECT_EQ(responses(), Json::parse(R"([{"id":"logout_3","result":{"action":"logged_out","ok":true,)"
                                     R"("reason":"new_login_from_other_device"}}])"));
  EXPECT_NE(log.text().find("Sesión cerrada remotamente: nuevo login desde otro dispositivo"), std::string::npos);
  EXPECT_FALSE(load_quilm_tokens(db()).has_value());
  // value_or turns a failed read into a missing value, so this passes only when the row exists and
  // holds the text "false".
  EXPECT_EQ(get_setting(db(), "quilm_reauth_required").value_or(std::nullopt), "false");
  EXPECT_EQ(own_logout_tokens(db()), std::vector<std::string>{"mine"}) << "an unlink keeps the history";
}

// The reset reads the queue file again and takes out what was run, rather than blindly writing an
// empty list over it.
TEST_F(RemoteControlTest, ACommandWrittenDuringTheBatchSurvivesTheReset) {
  const std::string first = R"({"id":"1","type":"pause_sync"})";
  const std::string late = R"({"id":"2","type":"resume_sync"})";
  // Identical to the first entry, so neither its id nor its content sets it apart. The reset must
  // remove one copy for each one run, not every match.
  const std::string dup = R"({"id":"1","type":"pause_sync"})";
  // Downloaded: one entry. By the reset: that entry, a late one, and a second
  // copy of the first that the companion wrote again.
  process("{\"commands\":[" + first + "]}", "{\"commands\":[" + first + "," + late + "," + dup + "]}");
  // Three entries less the one that ran. The order left, late then dup, shows that the earliest
  // copy was the one removed.
  EXPECT_EQ(Json::parse(file(kCommandQueueFile).value()),
            Json::parse("{\"commands\":[" + late + "," + dup + "]}"));
  // The next cycle runs them.
  process(*file(kCommandQueueFile));
  EXPECT_EQ(responses().size(), 2u);
  EXPECT_EQ(file(kCommandQueueFile), R"({"commands":[]})");
}

TEST_F(RemoteControlTest, RulesFilesHistoryAndStatus) {
  ASSERT_TRUE(insert_sync_rule(db(), rule("r1", true)));
  ASSERT_TRUE(insert_sync_rule(db(), rule("r2", false)));
  // Seconds count upwards with i, so i = 149 gets 00:02:29 and is the newest. A list of the latest
  // 100 therefore runs from 149 down to 50.
  for (int i = 0; i < 150; ++i) {
    const std::string day = fmt::format("2024-01-01 00:{:02}:{:02}", i / 60, i % 60);
    sql(fmt::format("INSERT INTO file_index (filename, full_path, modified_at) VALUES ('f', '/f/{}', '{}')", i, day));
  }
  // A row without a date must not push a dated one out of the list, as it would if NULL sorted as
  // the newest.
  sql("INSERT INTO file_index (filename, full_path, modified_at) VALUES ('n', '/f/none', NULL)");
  // Ten rows more than the history answer holds, so the limit of 50 is really reached.
  for (int i = 0; i < 60; ++i)
    sql(fmt::format("INSERT INTO transfer_history (task_id, filename, local_path, target_name, status) "
                    "VALUES ('t{}', 'a', '/a', 'gd', 'completed')", i));
  // One row for each state the status counts: in_progress is active, pending and retry_pending are
  // both queued, and failed is a recent error.
  sql("INSERT INTO task_queue (id, rule_id, local_path, target_remote, target_path, status) VALUES "
      "('1','r1','/a','gd','x','in_progress'), ('2','r1','/b','gd','x','pending'),"
      "('3','r1','/c','gd','x','retry_pending'), ('4','r1','/d','gd','x','failed')");

  const Json rules = result_of("get_rules");
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_EQ(rules[0].size(), 13u);
  const std::string rules_text = file(kResponseQueueFile).value();
  // The member order is checked on the file's own text, by comparing the positions of neighbouring
  // names.
  EXPECT_LT(rules_text.find("\"cron_expression\""), rules_text.find("\"custom_excludes\""));
  EXPECT_LT(rules_text.find("\"custom_excludes\""), rules_text.find("\"enabled\""));

  const Json files = result_of("get_files");
  ASSERT_EQ(files.size(), 100u);
  EXPECT_EQ(files[0], "/f/149");
  EXPECT_EQ(files[99], "/f/50");
  EXPECT_EQ(result_of("get_transfer_history").size(), 50u);

  // The probe is a loopback port that answers.
  test::FakeDrive listener;
  ScopedEnv probe("VELTRIMAK_PROBE_ADDR", listener.url().substr(7));
  EXPECT_EQ(result_of("get_app_status"),
            Json::parse(R"({"active_tasks":1,"all_synced":false,"online":true,"paused":false,)"
                        R"("queued_tasks":2,"recent_errors":1})"));
  // The total counts disabled rules too: r1 is on, r2 is off, and the text says 2.
  EXPECT_EQ(remote_status_summary(control), "Active transfers: 1, Queued: 2, Total rules: 2, Online: yes, Paused: no");
  sql("DELETE FROM task_queue WHERE status != 'failed'");
  result_of("pause_sync");
  // Only the failed row is left and the program is paused, yet all_synced is true: it depends on
  // active and queued tasks, not on errors or the pause.
  EXPECT_EQ(result_of("get_app_status")["all_synced"], true);
  EXPECT_EQ(remote_status_summary(control), "Active transfers: 0, Queued: 0, Total rules: 2, Online: yes, Paused: yes");

  sql("DELETE FROM file_index");
  // No rows give an empty array, not null or an error.
  EXPECT_EQ(result_of("get_files"), Json::array());
}

// Nothing receives from the channel while the command runs, so a send that waited for room would
// hang the test.
TEST_F(RemoteControlTest, ForceSyncOffersOneTriggerPerEnabledRuleWithoutWaiting) {
  for (const auto& [id, on] : {std::pair{"a", true}, {"b", true}, {"c", true}, {"d", false}})
    ASSERT_TRUE(insert_sync_rule(db(), rule(id, on)));
  EXPECT_EQ(result_of("force_sync"), Json::parse(R"({"ok":true,"rules_synced":3})"));
  std::vector<std::string> sent;
  // A zero wait drains what is there and stops at the first empty read.
  while (auto event = control.events->receive_for(std::chrono::milliseconds(0))) {
    sent.push_back(event->rule_id);
    EXPECT_EQ(event->paths, std::vector<std::filesystem::path>{"/data/" + event->rule_id});
  }
  // The events may come in any order, so the ids are sorted before they are compared.
  std::ranges::sort(sent);
  EXPECT_EQ(sent, (std::vector<std::string>{"a", "b", "c"}));

  // Three enabled rules meet two slots: the third trigger is dropped and rules_synced counts the
  // accepted ones, not the enabled ones.
  control.events = std::make_shared<EventChannel>(2);
  EXPECT_EQ(result_of("force_sync"), Json::parse(R"({"ok":true,"rules_synced":2})"));
  // A closed channel takes nothing, and the command still answers ok with a count of 0.
  control.events->close();
  EXPECT_EQ(result_of("force_sync"), Json::parse(R"({"ok":true,"rules_synced":0})"));
}

TEST_F(RemoteControlTest, ToggleRuleStoresTheFlagAndTellsTheRunner) {
  // With HOME on the temporary folder, Docs below it is a folder a remote command may turn on. It
  // is not created, which does not stand in the way.
  ScopedEnv home("HOME", dir.path().string());
  SyncRule r1 = rule("r1", false);
  r1.source_path = (dir.path() / "Docs").string();
  ASSERT_TRUE(insert_sync_rule(db(), r1));
  struct Case {
    std::optional<std::string> payload;
    std::string result;
    std::vector<std::string> calls;  // told to the runner
  };
  // The rows run in order on the same stored rule. An "enabled" that is no boolean counts as true,
  // and an id without a rule answers ok while the runner is told to stop it. Refused payloads
  // reach the runner with nothing.
  const Case cases[] = {
      {R"({"rule_id":"r1","enabled":true})", R"({"ok":true,"rule_id":"r1","enabled":true})", {"apply r1 on"}},
      {R"({"rule_id":"r1","enabled":false})", R"({"ok":true,"rule_id":"r1","enabled":false})", {"apply r1 off"}},
      {R"({"rule_id":"r1","enabled":"no"})", R"({"ok":true,"rule_id":"r1","enabled":true})", {"apply r1 on"}},
      {R"({"rule_id":"gone","enabled":true})", R"({"ok":true,"rule_id":"gone","enabled":true})", {"stop gone"}},
      {R"({"enabled":true})", R"({"error":"rule_id missing"})", {}},
      {R"({"rule_id":7})", R"({"error":"rule_id missing"})", {}},
      {"not json", R"({"error":"Invalid payload"})", {}},
      {std::nullopt, R"({"error":"Invalid payload"})", {}},
  };
  for (const Case& c : cases) {
    runner->calls.clear();
    EXPECT_EQ(result_of("toggle_rule", c.payload), Json::parse(c.result)) << c.payload.value_or("(none)");
    EXPECT_EQ(runner->calls, c.calls) << c.payload.value_or("(none)");
  }
  auto stored = load_sync_rules(db());
  ASSERT_TRUE(stored);
  // The third row, with "no" as its flag, is the last to touch r1 after the second switched it
  // off, so this also proves the default reached the database.
  EXPECT_TRUE(stored->at(0).enabled);
}

// A remote command turns on only a rule whose folder it could have named
// itself; any rule may be turned off.
TEST_F(RemoteControlTest, ToggleRuleEnablesOnlyARuleOnTheHomeOrAVolume) {
  ScopedEnv home("HOME", dir.path().string());
  std::filesystem::create_directories(dir.path() / ".ssh");
  // The link's own path lies under the home, so a check on the path as written would accept it; it
  // has to be judged by where it leads.
  std::filesystem::create_directory_symlink("/etc", dir.path() / "etc-link");
  struct Case {
    std::string folder;
    bool enabled;  // by the remote command
  };
  // Refused are folders outside the home and the volumes, the home itself, hidden folders and the
  // link. Accepted are plain folders below the home, even when they and their parents do not
  // exist, and folders under /media or /mnt.
  const Case cases[] = {
      {"/etc", false},
      {"/srv/share", false},
      {dir.path().string(), false},
      {(dir.path() / ".ssh").string(), false},
      {(dir.path() / ".config" / "x").string(), false},
      {(dir.path() / "etc-link").string(), false},
      {(dir.path() / "Fotos").string(), true},
      {(dir.path() / "Falta" / "Dentro").string(), true},
      {"/media/ana/USB", true},
      {"/mnt/disco", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    SyncRule stored = rule("t", false);
    stored.source_path = c.folder;
    // The same id is used in each round, so the insert replaces the previous rule, as the size
    // check below confirms.
    ASSERT_TRUE(insert_sync_rule(db(), stored));
    runner->calls.clear();
    const Json result = result_of("toggle_rule", R"({"rule_id":"t","enabled":true})");
    auto rules = load_sync_rules(db());
    ASSERT_TRUE(rules && rules->size() == 1u);
    EXPECT_EQ(rules->front().enabled, c.enabled);
    if (c.enabled) {
      EXPECT_EQ(result, Json::parse(R"({"ok":true,"rule_id":"t","enabled":true})"));
      EXPECT_EQ(runner->calls, std::vector<std::string>{"apply t on"});
    } else {
      EXPECT_EQ(result, (Json{{"error", "La carpeta de la regla no se puede activar a distancia: " +
                                            c.folder + ". Actívala desde el escritorio."}}));
      // A refusal stops before both effects: the stored flag stays off and the runner hears
      // nothing.
      EXPECT_TRUE(runner->calls.empty());
    }
  }

  // Enabled on the desktop, a rule on /etc can still be turned off remotely.
  SyncRule etc = rule("t", true);
  etc.source_path = "/etc";
  ASSERT_TRUE(insert_sync_rule(db(), etc));
  EXPECT_EQ(result_of("toggle_rule", R"({"rule_id":"t","enabled":false})"),
            Json::parse(R"({"ok":true,"rule_id":"t","enabled":false})"));
  // Turning a rule off skips the folder check; otherwise a rule on such a folder could not be
  // stopped remotely.
  EXPECT_FALSE(load_sync_rules(db())->front().enabled);
}

TEST_F(RemoteControlTest, ToggleCloudAccountKeepsOneEntryPerDisabledRemote) {
  // Missing and empty are told apart: nullopt means the setting was not written, "[]" that the
  // list was written and is empty.
  auto disabled = [&] { return get_setting(db(), "disabled_remotes").value_or(std::nullopt); };
  EXPECT_EQ(result_of("toggle_cloud_account", R"({"remote_name":"gd","enabled":true})"),
            Json::parse(R"({"ok":true,"remote_name":"gd","enabled":true})"));
  EXPECT_EQ(disabled(), std::nullopt) << "enabling a remote that is not disabled writes nothing";
  // Disabling the same remote twice must leave one entry, or a single enable later might not clear
  // it.
  for (int twice = 0; twice < 2; ++twice)
    EXPECT_EQ(result_of("toggle_cloud_account", R"({"remote_name":"gd","enabled":false})"),
              Json::parse(R"({"ok":true,"remote_name":"gd","enabled":false})"));
  EXPECT_EQ(disabled(), R"(["gd"])");
  result_of("toggle_cloud_account", R"({"remote_name":"od"})");
  EXPECT_EQ(disabled(), R"(["gd"])") << "enabled defaults to true";
  result_of("toggle_cloud_account", R"({"remote_name":"gd","enabled":true})");
  // Removing the last name stores an empty list rather than deleting the setting.
  EXPECT_EQ(disabled(), "[]");
  EXPECT_EQ(result_of("toggle_cloud_account", R"({"enabled":false})"), Json::parse(R"({"error":"remote_name missing"})"));
  EXPECT_EQ(result_of("toggle_cloud_account", "{"), Json::parse(R"({"error":"Invalid payload"})"));
}

TEST_F(RemoteControlTest, ForceLogoutRefusesOtherPayloadsAndKeepsTheLink) {
  struct Case {
    std::optional<std::string> payload;
    std::string result;
  };
  // The errors follow the order of the checks: no payload or broken JSON is parse_error, a reason
  // that is absent or not a string is invalid_payload, and a string other than the known reason is
  // unknown_reason.
  const Case cases[] = {
      {std::nullopt, R"({"ok":false,"error":"parse_error"})"},
      {"{bad", R"({"ok":false,"error":"parse_error"})"},
      {R"({"reason":5})", R"({"ok":false,"error":"invalid_payload"})"},
      {R"({})", R"({"ok":false,"error":"invalid_payload"})"},
      {R"({"reason":"because"})", R"({"ok":false,"error":"unknown_reason"})"},
  };
  save_quilm_tokens(db(), QuilmTokens{"at", "rt", unix_now_secs() + 3600});
  for (const Case& c : cases) {
    EXPECT_EQ(result_of("force_logout", c.payload), Json::parse(c.result)) << c.payload.value_or("(none)");
    // Checked after each row, so that a payload that wrongly ended the link is named in the
    // failure.
    EXPECT_TRUE(load_quilm_tokens(db()).has_value()) << c.payload.value_or("(none)");
  }
}

// Outside text in a result is a value, never members of its own.
TEST_F(RemoteControlTest, ForgedEntriesCannotAddMembersToTheirResults) {
  ASSERT_TRUE(insert_sync_rule(db(), rule("r1", true)).has_value());
  // Pasted unescaped between quotes, this would close the string and give
  // {"rule_id":"r1","ok":false,"injected":"1"}. Escaped properly, it stays one odd id.
  const std::string forged_rule = R"(r1","ok":false,"injected":"1)";
  const std::string forged_remote = R"(gd","enabled":false,"injected":"1)";
  struct Case {
    std::string type;
    std::optional<std::string> payload;
    Json expected;
  };
  // Expected values are built as Json objects, so an added or overwritten member makes the
  // comparison fail. The two account rows depend on their order: the first stores the forged name,
  // the second takes it out again. The last row nests 200 arrays, which is already too deep for a
  // payload.
  const Case cases[] = {
      {R"(x","ok":true,"injected":"1)", std::nullopt,
       Json{{"error", R"(Unknown command: x","ok":true,"injected":"1)"}}},
      {"toggle_rule", Json{{"rule_id", forged_rule}, {"enabled", false}}.dump(),
       Json{{"ok", true}, {"rule_id", forged_rule}, {"enabled", false}}},
      {"toggle_cloud_account", Json{{"remote_name", forged_remote}, {"enabled", false}}.dump(),
       Json{{"ok", true}, {"remote_name", forged_remote}, {"enabled", false}}},
      {"toggle_cloud_account", Json{{"remote_name", forged_remote}, {"enabled", true}}.dump(),
       Json{{"ok", true}, {"remote_name", forged_remote}, {"enabled", true}}},
      {"toggle_rule", "{\"rule_id\":" + std::string(200, '[') + std::string(200, ']') + "}",
       Json{{"error", "Invalid payload"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    EXPECT_EQ(result_of(c.type, c.payload), c.expected);
  }
  // The forged id matched no rule; the real one is untouched. A name that is
  // no configured remote is still stored, as any other.
  auto rules = load_sync_rules(db());
  ASSERT_TRUE(rules.has_value());
  ASSERT_EQ(rules->size(), 1u);
  // The forged id starts with r1 but asked for enabled false, so a rule still on means the id was
  // compared whole.
  EXPECT_TRUE((*rules)[0].enabled);
  EXPECT_EQ(read_disabled_remotes(db()), std::vector<std::string>{});
  result_of("toggle_cloud_account",
            Json{{"remote_name", forged_remote}, {"enabled", false}}.dump());
  EXPECT_EQ(read_disabled_remotes(db()), std::vector<std::string>{forged_remote});
}

TEST_F(RemoteControlTest, AQueueNestedTooDeepRunsNothingAndKeepsTheProcess) {
  // Deep enough that a parser calling itself once per level could run out of stack, which would
  // end the whole test process and not just fail a check.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::string queues[] = {
      R"({"commands":)" + deep + "}",
      R"({"commands":[{"id":"1","type":"pause_sync","extra":)" + deep + "}]}",
  };
  for (const std::string& queue : queues) {
    // The first queue is deep where the command list should be, the second inside a member that
    // would otherwise be ignored. Neither may run its pause.
    process(queue);
    EXPECT_FALSE(file(kResponseQueueFile).has_value());
    EXPECT_FALSE(control.queue->paused());
  }
  // A queue that changed into a deep one between the download and the
  // reset still lets the batch end.
  process(R"({"commands":[{"id":"1","type":"pause_sync"}]})", R"({"commands":)" + deep + "}");
  // The reply was uploaded although the file read for the reset could not be used.
  EXPECT_EQ(responses(), Json::parse(R"([{"id":"1","result":{"ok":true,"paused":true}}])"));
}

TEST_F(RemoteControlTest, AnOverlongChatMessageIsRefusedBeforeAnyTurn) {
  int turns = 0;
  // Stands in for the assistant and counts its turns, which shows whether a message was turned
  // away before reaching it.
  control.assistant = [&](const std::string&, const std::string&) -> Result<std::string> {
    ++turns;
    return std::string("ok");
  };
  const Json too_long = Json{{"message", "Error IA: mensaje demasiado largo (máx. 32 KB)"}};
  // The limit is inclusive: 32 * 1024 + 1 = 32769 characters are refused, 32768 go through. Each
  // 'a' is one byte, so characters and bytes agree here.
  EXPECT_EQ(result_of("ai_chat", std::string(32 * 1024 + 1, 'a')), too_long);
  EXPECT_EQ(turns, 0);
  EXPECT_EQ(result_of("ai_chat", std::string(32 * 1024, 'a')), Json::parse(R"({"message":"ok"})"));
  EXPECT_EQ(turns, 1);
}

TEST_F(RemoteControlTest, AiChatWithoutAnAssistantAnswersTheFailure) {
  test::LogCapture log;
  // No assistant has been set on the control. The answer is still a single member, "message", so
  // the companion shows a failure in the same place as a normal reply.
  EXPECT_EQ(result_of("ai_chat", "hola").size(), 1u);
  const std::string lines = log.text();
  EXPECT_TRUE(responses()[0]["result"]["message"].get<std::string>().starts_with("Error IA: "));
  EXPECT_NE(lines.find("ai_chat remoto falló: "), std::string::npos) << lines;

  std::vector<std::pair<std::string, std::string>> asked;
  // Receives the message together with the status summary, and can fail on demand so that its
  // error text can be followed into the reply.
  control.assistant = [&](const std::string& message, const std::string& status) -> Result<std::string> {
    asked.emplace_back(message, status);
    if (message.empty()) return fail("sin mensaje");
    // The quotes test the escaping: the answer must come back as one string value.
    return "respuesta \"citada\"";
  };
  EXPECT_EQ(result_of("ai_chat", "hola"), Json::parse(R"({"message":"respuesta \"citada\""})"));
  EXPECT_EQ(result_of("ai_chat"), Json::parse(R"({"message":"Error IA: sin mensaje"})"));
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].first, "hola");
  EXPECT_EQ(asked[1].first, "") << "without a payload the turn runs on the empty message";
  EXPECT_EQ(asked[0].second, "Active transfers: 0, Queued: 0, Total rules: 0, Online: yes, Paused: no");
}

TEST_F(RemoteControlTest, ClusterInfoAsksRcloneRemoteByRemote) {
  test::TempDir data;
  // Set before the config path is asked for, so the file written below lands in the temporary
  // folder and not in the user's own.
  ScopedEnv appdata("APPDATA", data.path().string());
  // Cleared so that a config password in the surrounding environment plays no part in reading this
  // plain file.
  ScopedEnv no_password("RCLONE_CONFIG_PASS", std::nullopt);
  // Nothing here may reach a provider.
  ScopedEnv graph("VELTRIMAK_GRAPH_API_URL", "http://127.0.0.1:9");
  ScopedEnv dropbox("VELTRIMAK_DROPBOX_API_URL", "http://127.0.0.1:9");
  // One remote of each outcome: a local one that answers, an sftp one on a loopback port where the
  // connection is expected to fail, and a crypt one layered over the first. The crypt remote does
  // not appear in the answer, so three sections give two entries.
  test::write_file(get_rclone_config_path(),
                   "[loc]\ntype = local\n\n"
                   "[far]\ntype = sftp\nhost = 127.0.0.1\nport = 9\nuser = u\n\n"
                   "[safe]\ntype = crypt\nremote = loc:/tmp/x\npassword = XXXX\n");
  ASSERT_TRUE(set_setting(db(), "disabled_remotes", R"(["far"])"));
  control.rclone = rclone_context();
  const Json entries = result_of("get_cluster_info");
  ASSERT_EQ(entries.size(), 2u) << entries;
  std::map<std::string, Json> by_name;
  // Indexed by name so that the checks do not depend on the order of the entries.
  for (const Json& e : entries) {
    EXPECT_EQ(e.size(), 7u) << e;
    by_name[e["remote_name"]] = e;
  }
  EXPECT_EQ(by_name["loc"]["provider"], "local");
  EXPECT_EQ(by_name["loc"]["display_name"], "loc");
  EXPECT_EQ(by_name["loc"]["connected"], true);
  EXPECT_GT(by_name["loc"]["total_bytes"].get<std::uint64_t>(), 0u);
  EXPECT_EQ(by_name["loc"]["enabled"], true);
  EXPECT_EQ(by_name["far"]["display_name"], "127.0.0.1") << "the configured host";
  // An unreachable remote is still listed, with zero bytes, rather than failing the command for
  // the others.
  EXPECT_EQ(by_name["far"]["connected"], false);
  EXPECT_EQ(by_name["far"]["used_bytes"], 0);
  EXPECT_EQ(by_name["far"]["enabled"], false);
  // Counts the entries shown, without the crypt remote, and includes the disabled one.
  EXPECT_EQ(get_setting(db(), "total_remote_count").value_or(std::nullopt), "2");
  const auto names = get_setting(db(), "all_remote_names").value_or(std::nullopt);
  ASSERT_TRUE(names);
  EXPECT_EQ(Json::parse(*names).size(), 2u);

  // Without rclone: the error, and both settings as they were.
  set_rclone_program_for_testing(data.path() / "no-rclone");
  const Json failed = result_of("get_cluster_info");
  // Put back right after the call, since the replaced program path is not part of the fixture and
  // would outlast this test.
  set_rclone_program_for_testing({});
  EXPECT_TRUE(failed.contains("error")) << failed;
  // A failed listing must not overwrite the last good count with 0.
  EXPECT_EQ(get_setting(db(), "total_remote_count").value_or(std::nullopt), "2");
}

TEST_F(RemoteControlTest, ThePollerWaitsFirstAndAsksNothingWithoutALink) {
  using namespace std::chrono_literals;
  drive.put(std::string(kCommandQueueFile), R"({"commands":[{"id":"1","type":"pause_sync"}]})");
  test::LogCapture log;
  {
    // The block's end stops the poller and waits for it, so nothing writes while the checks run.
    // In 450 ms at 100 ms each, several cycles have had the chance to make a request.
    OwnedThread poller([&](std::stop_token stop) { run_quilm_poller(control, stop, 100ms); });
    std::this_thread::sleep_for(450ms);
  }
  EXPECT_TRUE(drive.requests().empty());
  EXPECT_EQ(log.text(), "") << "an idle poller logs nothing per cycle";

  // The queue file has been waiting since the start, so the link is the one thing that changes
  // between the two halves.
  save_quilm_tokens(db(), QuilmTokens{"tok", "rt", unix_now_secs() + 3600});
  // Taken before the poller starts, so the measured time can come out longer than the real wait,
  // not shorter.
  const auto start = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::duration> first_request;
  {
    OwnedThread poller([&](std::stop_token stop) { run_quilm_poller(control, stop, 300ms); });
    // Leaves as soon as the reply is there. The 5 s are only a ceiling, and the short sleep keeps
    // the measured first request close to the real one.
    while (std::chrono::steady_clock::now() - start < 5s) {
      if (!first_request && !drive.requests().empty()) first_request = std::chrono::steady_clock::now() - start;
      if (first_request && file(kResponseQueueFile)) break;
      std::this_thread::sleep_for(10ms);
    }
  }
  ASSERT_TRUE(first_request.has_value());
  // The interval is 300 ms; the 10 ms less leave room for timer rounding, while a poller that
  // asked at once would be far below.
  EXPECT_GE(*first_request, 290ms) << "the first cycle comes one interval after the start";
  EXPECT_EQ(responses(), Json::parse(R"([{"id":"1","result":{"ok":true,"paused":true}}])"));
  // The stored access token is sent as it is: with an hour left it needs no refresh first.
  EXPECT_EQ(drive.requests().front().authorization, "Bearer tok");
}

}  // namespace
}  // namespace vk
