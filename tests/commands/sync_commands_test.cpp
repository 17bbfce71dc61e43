/*
 * Runs the sync commands through the fixture's `call`, which takes a command name and JSON
 * arguments and gives back JSON text or an error. The tests prepare the state a command depends on
 * by writing straight to the database, to `rclone.conf` and to folders under `dir_`. They then
 * check the answer, and in several tests also what was stored and which calls reached the rule
 * runner. Much of it is about which rules `save_sync_rule` refuses: by their local folder, by
 * their target, or because their cloud folder meets another rule's. A refused save must leave the
 * stored rules as they were.
 */
#include "commands/sync_commands.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include "command_fixture.h"
#include "orchestrator/rule_runner.h"
#include "rclone/support.h"
#include "storage/accessors.h"

namespace vk {
namespace {

using testing_support::CommandFixture;

// Notes each call as a line of text, such as "apply r1 on", so a test can compare the whole
// sequence, order included, with one vector.
struct RecordingRunner : RuleRunner {
  // Guards the writes to `calls`. The tests read the vector without it, after the commands they
  // ran have answered.
  std::mutex mutex;
  std::vector<std::string> calls;
  void apply(const SyncRule& rule) override {
    std::lock_guard lock(mutex);
    calls.push_back("apply " + rule.id + (rule.enabled ? " on" : " off"));
  }
  void stop(std::string_view id) override {
    std::lock_guard lock(mutex);
    calls.push_back("stop " + std::string(id));
  }
  void stop_all() override {
    std::lock_guard lock(mutex);
    calls.push_back("stop_all");
  }
};

class SyncCommands : public CommandFixture {
 protected:
  void SetUp() override {
    CommandFixture::SetUp();
    runner_ = std::make_shared<RecordingRunner>();
    // Managed under the interface type `RuleRunner`, not the recording type. `runner_` shares
    // ownership, so a test can read the calls afterwards.
    dispatcher_.managed.manage<RuleRunner>(runner_);
  }
  // A rule on the folder `id` of the fixture's folder, which is made.
  std::string rule_json(const std::string& id, bool enabled, const std::string& targets = "[]",
                        const std::string& mode = "realtime") {
    // Saving a new rule on a folder that is not there is refused, so the folder is made first.
    // Calling this again for the same id does no harm, because an existing directory is not an
    // error.
    std::filesystem::create_directories(dir_ / id);
    // The doubled braces are fmt's escape for literal ones. `targets` goes in unquoted, so it must
    // itself be valid JSON text such as "[]".
    return fmt::format(
        R"({{"id":"{}","name":"Regla {}","source_path":"{}","targets":{},"sync_mode":"{}",)"
        R"("strategy":"copy","filter_preset":"none","custom_excludes":[],)"
        R"("encryption_enabled":false,"enabled":{},"conflict_strategy":"keep_local"}})",
        id, id, (dir_ / id).string(), targets, mode, enabled ? "true" : "false");
  }
  // The path is made from the id, so tasks added here never share one: "t5" gets the path "/t5".
  // Rule and target are the same for all of them. A failed ASSERT leaves only this helper, not the
  // calling test.
  void add_task(const std::string& id, const std::string& status) {
    ASSERT_TRUE(
        exec(db(), fmt::format("INSERT INTO task_queue (id, rule_id, local_path, target_remote, "
                               "target_path, status) VALUES ('{}', 'r', '/{}', 'x', 'y', '{}')",
                               id, id, status)));
  }
  std::shared_ptr<RecordingRunner> runner_;
};

TEST_F(SyncCommands, StatusCountsTasksAndShowsThePauseFlag) {
  // The tasks name a rule 'r' that this test never inserts, so foreign keys are switched off to
  // let the rows in.
  ASSERT_TRUE(exec(db(), "PRAGMA foreign_keys = OFF"));
  int n = 0;
  // The ids run from t0 to t8 in this order. Two tasks are in progress, "pending" and
  // "retry_pending" together make the two queued ones, and t4 to t7 are the four failures.
  for (const char* status : {"in_progress", "in_progress", "pending", "retry_pending", "failed",
                             "failed", "failed", "failed", "completed"}) {
    add_task("t" + std::to_string(n++), status);
  }
  EXPECT_EQ(*call("get_app_status"),
            R"({"all_synced":false,"active_tasks":2,"queued_tasks":2,"recent_errors":4,"paused":false,"online":true})");
  // Removes t0 to t3, so nothing is active or queued any more. `all_synced` then turns true
  // although the four failures are still counted.
  ASSERT_TRUE(exec(db(), "DELETE FROM task_queue WHERE status NOT IN ('failed', 'completed')"));
  ASSERT_EQ(*call("pause_sync"), "null");
  // Pausing twice must leave sync paused: the command sets the flag and does not toggle it.
  ASSERT_EQ(*call("pause_sync"), "null");
  EXPECT_EQ(*call("get_app_status"),
            R"({"all_synced":true,"active_tasks":0,"queued_tasks":0,"recent_errors":4,"paused":true,"online":true})");
  // The file of one failed task was sent since: that failure no longer counts.
  ASSERT_TRUE(exec(db(),
                   "INSERT INTO task_queue (id, rule_id, local_path, target_remote, target_path, "
                   "status) VALUES ('again', 'r', '/t5', 'x', 'y', 'completed')"));
  // The new row has the rule, path and target of the failed t5, so the count goes from 4 to 3. The
  // row of t5 itself still says 'failed'.
  EXPECT_NE(call("get_app_status")->find(R"("recent_errors":3,)"), std::string::npos);
  ASSERT_EQ(*call("resume_sync"), "null");
  EXPECT_NE(call("get_app_status")->find(R"("paused":false)"), std::string::npos);
}

// The list the error counter opens is read from the rows the count reads:
// one entry per path of a rule and target still failed, however often.
TEST_F(SyncCommands, TheFailuresListedAreTheOnesTheStatusCounts) {
  // Five tasks give two entries. t1 and t2 share path and target and become one entry with two
  // failures, t3 stands alone, and t4 drops out because t5 later completed the same path. The
  // doubled quotes inside t3's error are SQL's escape for a single one.
  ASSERT_TRUE(
      exec(db(),
           "INSERT INTO sync_rules (id, name, source_path, targets) VALUES "
           "('r', 'Fotos', '/h/Fotos', '[]');"
           "INSERT INTO jbods (id, name) VALUES ('jbod_2', 'JBOD 2');"
           "INSERT INTO task_queue (id, rule_id, local_path, target_remote, target_path, "
           "status, last_error, created_at) VALUES "
           "('t1', 'r', '/h/Fotos', 'dav', '/Fotos', 'failed', 'primera', '2026-01-01T09:00:00Z'),"
           "('t2', 'r', '/h/Fotos', 'dav', '/Fotos', 'failed', 'segunda', '2026-01-01T10:00:00Z'),"
           "('t3', 'r', '/h/Fotos/a.jpg', 'jbod_2', '/Fotos/a.jpg', 'failed', "
           "'JBOD ''jbod_2'' no tiene miembros asignados', '2026-01-01T11:00:00.250Z'),"
           "('t4', 'r', '/h/Fotos/b.jpg', 'dav', '/Fotos/b.jpg', 'failed', NULL, "
           "'2026-01-01T08:00:00Z'),"
           "('t5', 'r', '/h/Fotos/b.jpg', 'dav', '/Fotos/b.jpg', 'completed', NULL, "
           "'2026-01-01T12:00:00Z');"
           "INSERT INTO transfer_history (task_id, filename, local_path, target_name, status, "
           "error_message, timestamp) VALUES ('t2', 'Fotos', '/h/Fotos', 'dav', 'failed', "
           "'segunda', '2026-01-01 10:00:05')"));
  const Json failures = Json::parse(*call("get_sync_failures"));
  // A fatal check, because the lines below index into the array.
  ASSERT_EQ(failures.size(), 2u) << failures.dump();
  // Newest first: the pool's row no member took (its time is its task's),
  // then the folder that failed twice (its time its history row's).
  EXPECT_EQ(failures[0], (Json{{"filename", "a.jpg"},
                               {"local_path", "/h/Fotos/a.jpg"},
                               {"rule_id", "r"},
                               {"rule_name", "Fotos"},
                               {"target_name", "JBOD 2"},
                               {"pool_name", "JBOD 2"},
                               {"target_path", "/Fotos/a.jpg"},
                               {"reason", "JBOD 'jbod_2' no tiene miembros asignados"},
                               {"failed_at", "2026-01-01 11:00:00"},
                               {"failures", 1}}));
  EXPECT_EQ(failures[1]["local_path"], "/h/Fotos");
  // Of the two errors 'primera' and 'segunda', the reason given is that of the later attempt, t2.
  EXPECT_EQ(failures[1]["reason"], "segunda");
  EXPECT_EQ(failures[1]["failed_at"], "2026-01-01 10:00:05");
  EXPECT_EQ(failures[1]["failures"], 2);
  // The target 'dav' is not the id of a pool, so the entry has no pool name.
  EXPECT_TRUE(failures[1]["pool_name"].is_null());
  EXPECT_NE(call("get_app_status")->find(R"("recent_errors":2,)"), std::string::npos);
}

TEST_F(SyncCommands, HistoryIsTheLatestHundredNewestFirst) {
  for (int i = 0; i < 150; ++i) {
    // Row i is stamped i minutes after the start of the year, so the times are distinct and the
    // order is certain.
    ASSERT_TRUE(exec(db(), fmt::format("INSERT INTO transfer_history (task_id, filename, local_path, "
                                       "target_name, status, timestamp) VALUES ('t', 'f{}', '/f', 'g', "
                                       "'completed', datetime('2026-01-01', '+{} minutes'))",
                                       i, i)));
  }
  Json history = Json::parse(*call("get_transfer_history"));
  // Of f0 to f149 the newest hundred are f149 down to f50 (149 - 99 = 50); f49 and older are left
  // out.
  ASSERT_EQ(history.size(), 100u);
  EXPECT_EQ(history[0]["filename"], "f149");
  EXPECT_EQ(history[99]["filename"], "f50");
  EXPECT_TRUE(history[0]["error_message"].is_null());
}

// The modes differ on purpose: "manual" and "interval" rules are sent as well, and only the
// disabled rule b is left out.
TEST_F(SyncCommands, ForcedSyncSendsEveryEnabledRuleNewestFirst) {
  ASSERT_EQ(*call("save_sync_rule", R"({"rule":)" + rule_json("a", true, "[]", "manual") + "}"), "null");
  // Only rule a is stored at this point, so only a is moved back in time. Without this, a and c
  // could carry the same creation time and their order would not be certain.
  ASSERT_TRUE(exec(db(), "UPDATE sync_rules SET created_at = '2020-01-01 00:00:00'"));
  ASSERT_EQ(*call("save_sync_rule", R"({"rule":)" + rule_json("b", false) + "}"), "null");
  ASSERT_EQ(*call("save_sync_rule", R"({"rule":)" + rule_json("c", true, "[]", "interval") + "}"), "null");
  ASSERT_EQ(*call("force_sync_now"), "null");
  std::vector<std::string> seen;
  // Drains the channel: the loop ends the first time 10 ms pass without an event.
  while (auto event = state_->event_tx->receive_for(std::chrono::milliseconds(10))) {
    EXPECT_EQ(event->kind, OrchestratorEventKind::Changed);
    // The event carries the rule's source folder as its first path. `at` throws if there is none,
    // so an event without paths cannot pass unnoticed.
    seen.push_back(event->rule_id + ":" + event->paths.at(0).string());
  }
  EXPECT_EQ(seen,
            (std::vector<std::string>{"c:" + (dir_ / "c").string(), "a:" + (dir_ / "a").string()}));
}

TEST_F(SyncCommands, RulesRoundTripAndEveryChangeReachesTheRunner) {
  ASSERT_EQ(*call("save_sync_rule", R"({"rule":)" + rule_json("r1", true) + "}"), "null");
  // A save with a known id replaces the stored rule, which is why the listing below has one entry,
  // now disabled.
  ASSERT_EQ(*call("save_sync_rule", R"({"rule":)" + rule_json("r1", false) + "}"), "null");
  Json rules = Json::parse(*call("get_sync_rules"));
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules[0]["enabled"], false);
  // The rule was sent without these two keys, and they come back as null.
  EXPECT_TRUE(rules[0]["interval_minutes"].is_null());
  EXPECT_TRUE(rules[0]["cron_expression"].is_null());
  ASSERT_EQ(*call("delete_sync_rule", R"({"ruleId":"r1"})"), "null");
  // Deleting an id that is not stored is no error, and the runner is still told to stop it, as
  // "stop unknown" below shows.
  ASSERT_EQ(*call("delete_sync_rule", R"({"ruleId":"unknown"})"), "null");
  EXPECT_EQ(*call("get_sync_rules"), "[]");
  EXPECT_EQ(runner_->calls,
            (std::vector<std::string>{"apply r1 on", "apply r1 off", "stop r1", "stop unknown"}));
  EXPECT_EQ(call("delete_sync_rule", "{}").error(),
            "invalid args `ruleId` for command `delete_sync_rule`: command delete_sync_rule missing "
            "required key ruleId");
}

TEST_F(SyncCommands, ARuleWhoseTargetDoesNotExistIsRefused) {
  const auto data = dir_ / ".config" / "Veltrimak";
  std::filesystem::create_directories(data);
  // The unnamed stream is destroyed at the end of the statement, which closes the file, so its
  // text is written before a command reads it.
  std::ofstream(data / "rclone.conf") << "[loc]\ntype = local\n";
  ASSERT_TRUE(exec(db(), "INSERT INTO jbods (id, name) VALUES ('jbod_1', 'A')"));
  const std::string to_remote = R"([{"id":"t","remote_name":"loc","remote_path":"x","protocol":"local","display_name":"L"}])";
  // A pool target is found by its `jbod_id`: the remote name is empty here and the save still goes
  // through. The pool has no members either, which does not stop the save.
  const std::string to_pool = R"([{"id":"t","remote_name":"","remote_path":"x","protocol":"jbod","display_name":"P","jbod_id":"jbod_1"}])";
  EXPECT_EQ(*call("save_sync_rule", R"({"rule":)" + rule_json("ok1", true, to_remote) + "}"), "null");
  EXPECT_EQ(*call("save_sync_rule", R"({"rule":)" + rule_json("ok2", true, to_pool) + "}"), "null");

  std::string missing_remote = to_remote;
  // The quotes are part of the search, so it matches the whole five-character value and cannot hit
  // the start of "local".
  missing_remote.replace(missing_remote.find("\"loc\""), 5, "\"nope\"");
  std::string missing_pool = to_pool;
  missing_pool.replace(missing_pool.find("jbod_1"), 6, "jbod_9");
  for (const auto& targets : {missing_remote, missing_pool}) {
    Answer refused = call("save_sync_rule", R"({"rule":)" + rule_json("bad", true, targets) + "}");
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().starts_with("Error guardando regla: ")) << refused.error();
  }
  // Only ok1 and ok2 are listed; neither attempt at "bad" left a row.
  EXPECT_EQ(Json::parse(*call("get_sync_rules")).size(), 2u);
}

// A rule whose cloud folder meets another's on one remote with other local
// files is not stored, and the error names that rule; a save that keeps its
// folder and targets (the switch) is never refused, also for a pair stored
// before the check.
TEST_F(SyncCommands, ARuleOnAnotherRulesCloudFolderIsRefusedUnlessOnlySwitched) {
  const auto data = dir_ / ".config" / "Veltrimak";
  std::filesystem::create_directories(data);
  std::ofstream(data / "rclone.conf") << "[m1]\ntype = local\n";
  // The pool has the single member m1, so a folder on the pool is also a folder on m1. The check
  // of a target on m1 further down rests on this.
  ASSERT_TRUE(exec(db(),
                   "INSERT INTO jbods (id, name) VALUES ('jbod_1', 'JBOD 1');"
                   "INSERT INTO jbod_members (jbod_id, remote_name) VALUES ('jbod_1', 'm1')"));
  const auto on_pool = [](const std::string& path) {
    return R"([{"id":"t","remote_name":"JBOD 1","remote_path":")" + path +
           R"(","protocol":"jbod","display_name":"JBOD 1","jbod_id":"jbod_1"}])";
  };
  const auto save = [&](const std::string& id, const std::string& targets, bool enabled = true) {
    return call("save_sync_rule", R"({"rule":)" + rule_json(id, enabled, targets) + "}");
  };
  ASSERT_EQ(*save("a", on_pool("/a")), "null");
  // "/" holds "/a", so the clash is found from the outer folder too, not only when the new folder
  // lies inside the stored one.
  Answer refused = save("b", on_pool("/"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(),
            "Error guardando regla: la carpeta en la nube '/' de 'JBOD 1' contiene la carpeta "
            "'/a' de la regla 'Regla a', que envía allí otros archivos; elige otra carpeta en la "
            "nube para esta regla");
  // Names the member directly, without a leading slash. "a/x" on m1 lies inside "/a" on the pool,
  // so the rule is refused although the two targets name different remotes.
  const std::string on_member =
      R"([{"id":"t","remote_name":"m1","remote_path":"a/x","protocol":"local","display_name":"m1"}])";
  EXPECT_FALSE(save("b", on_member).has_value());
  // "/b" is beside "/a" and neither holds the other, so this save passes.
  ASSERT_EQ(*save("b", on_pool("/b")), "null");
  // A's folder moved onto B's is refused; the rest of A stays as stored.
  EXPECT_FALSE(save("a", on_pool("/b")).has_value());

  // A pair stored before the check switches as before.
  ASSERT_TRUE(exec(db(),
                   "UPDATE sync_rules SET targets = (SELECT targets FROM sync_rules WHERE "
                   "id = 'a') WHERE id = 'b'"));
  // The targets sent equal those now stored for b, so only the switch changes and the overlap with
  // a is not held against it.
  EXPECT_EQ(*save("b", on_pool("/a"), false), "null");
  EXPECT_EQ(*save("b", on_pool("/a"), true), "null");
  Json rules = Json::parse(*call("get_sync_rules"));
  ASSERT_EQ(rules.size(), 2u);
  for (const auto& rule : rules) EXPECT_EQ(rule["targets"][0]["remote_path"], "/a") << rule["id"];
  // Seven saves were made and three refused. The runner hears only of the four that were stored.
  EXPECT_EQ(runner_->calls,
            (std::vector<std::string>{"apply a on", "apply b on", "apply b off", "apply b on"}));
}

// A folder chosen now must be a folder that is there; a stored rule whose
// folder went away is saved whatever changes but its folder (the page's
// switch saves the whole rule), and its listing says the folder is missing.
TEST_F(SyncCommands, ANewFolderMustBeThereWhileAStoredOneIsNeverInTheWay) {
  std::filesystem::create_directories(dir_ / "Real");
  std::filesystem::create_symlink(dir_ / "Real", dir_ / "enlace");
  std::ofstream(dir_ / "nota.txt") << "no soy una carpeta";
  const auto save = [&](const std::string& id, const std::filesystem::path& folder, bool enabled,
                        const std::string& name = "") {
    // `rule_json` makes a folder named after the id, but the rule is then pointed at `folder`,
    // which is left as the test set it up. An empty name keeps "Regla" and the id.
    Json rule = Json::parse(rule_json(id, enabled));
    rule["source_path"] = folder.string();
    if (!name.empty()) rule["name"] = name;
    return call("save_sync_rule", Json{{"rule", rule}}.dump());
  };
  const auto missing = dir_ / "no" / "existe";
  const auto file = dir_ / "nota.txt";
  struct Case {
    const char* what;
    std::string id;
    std::filesystem::path folder;
    bool enabled;
    std::string refused;  // empty: saved
  };
  // A disabled rule is held to the same check as an enabled one. A link to a folder counts as a
  // folder, while a plain file gets an error of its own.
  const Case cases[] = {
      {"a new rule on a folder that does not exist", "n1", missing, true,
       "Error guardando regla: carpeta no encontrada: '" + missing.string() + "'"},
      {"a new, disabled rule on it", "n2", missing, false,
       "Error guardando regla: carpeta no encontrada: '" + missing.string() + "'"},
      {"a new rule on a file", "n3", file, true,
       "Error guardando regla: no es una carpeta: '" + file.string() + "'"},
      {"a new rule on a link to a folder", "n4", dir_ / "enlace", true, ""},
      {"a stored rule", "s", dir_ / "Real", true, ""},
  };
  for (const Case& c : cases) {
    Answer answer = save(c.id, c.folder, c.enabled);
    if (c.refused.empty()) {
      EXPECT_TRUE(answer.has_value()) << c.what << ": " << answer.error();
    } else {
      ASSERT_FALSE(answer.has_value()) << c.what;
      EXPECT_EQ(answer.error(), c.refused) << c.what;
    }
  }
  // The three refused rules never reached the runner.
  EXPECT_EQ(runner_->calls, (std::vector<std::string>{"apply n4 on", "apply s on"}));

  // Its folder goes: every save that keeps it goes through.
  std::filesystem::remove(dir_ / "enlace");
  std::filesystem::rename(dir_ / "Real", dir_ / "Movida");
  EXPECT_TRUE(save("s", dir_ / "Real", false).has_value()) << "switched off";
  EXPECT_TRUE(save("s", dir_ / "Real", true).has_value()) << "switched on";
  EXPECT_TRUE(save("s", dir_ / "Real", true, "Otro nombre").has_value()) << "renamed";
  Json listed = Json::parse(*call("get_sync_rules"));
  ASSERT_EQ(listed.size(), 2u);
  for (const Json& rule : listed) {
    EXPECT_EQ(rule["source_available"], false) << rule.dump();
    // What the page sends back with it is read as the rule.
    EXPECT_TRUE(call("save_sync_rule", Json{{"rule", rule}}.dump()).has_value()) << rule.dump();
  }
  // A new folder for it must be there, as for a new rule.
  EXPECT_FALSE(save("s", missing, true).has_value());
  EXPECT_FALSE(save("s", file, true).has_value());
  // The folder was moved here, so changing the rule to it passes where the missing path and the
  // file did not.
  EXPECT_TRUE(save("s", dir_ / "Movida", true).has_value());
  listed = Json::parse(*call("get_sync_rules"));
  std::map<std::string, bool> available;
  for (const Json& rule : listed) available[rule["id"]] = rule["source_available"];
  // n4 still points at the removed link. The map orders by id, so the comparison does not depend
  // on the order of the listing.
  EXPECT_EQ(available, (std::map<std::string, bool>{{"n4", false}, {"s", true}}));
}

// Remotes that reach one folder count as one place: two aliases of one
// folder, an alias onto another remote's folder, a folder written with "..".
// A folder that climbs out of its remote is refused. With a configuration
// rclone cannot read, each save says so once and remotes count by name only:
// nothing more is refused than by name.
TEST_F(SyncCommands, RemotesThatReachOneFolderCountAsOne) {
  const auto data = dir_ / ".config" / "Veltrimak";
  std::filesystem::create_directories(data);
  const std::string shared = (dir_ / "shared").string();
  // s1 and s2 both lead to the folder `shared`. s3 leads to "Docs" on rA, so its root is the
  // folder "Docs" inside rA's.
  std::ofstream(data / "rclone.conf")
      << "[s1]\ntype = alias\nremote = " << shared << "\n\n[s2]\ntype = alias\nremote = " << shared
      << "\n\n[rA]\ntype = alias\nremote = " << (dir_ / "ra").string()
      << "\n\n[s3]\ntype = alias\nremote = rA:Docs\n\n[rB]\ntype = alias\nremote = "
      << (dir_ / "rb").string() << "\n";
  ASSERT_TRUE(exec(db(),
                   "INSERT INTO jbods (id, name) VALUES ('jbod_2', 'Dos');"
                   "INSERT INTO jbod_members (jbod_id, remote_name) VALUES ('jbod_2', 's2')"));
  const auto on = [](const std::string& remote, const std::string& path) {
    return R"([{"id":"t","remote_name":")" + remote + R"(","remote_path":")" + path +
           R"(","protocol":"alias","display_name":")" + remote + R"("}])";
  };
  const std::string on_pool =
      R"([{"id":"t","remote_name":"Dos","remote_path":"/Same","protocol":"jbod","display_name":"Dos","jbod_id":"jbod_2"}])";
  const auto save = [&](const std::string& id, const std::string& targets) {
    return call("save_sync_rule", R"({"rule":)" + rule_json(id, true, targets) + "}");
  };
  // The ending shared by the overlap errors. The error for a folder above its remote's root ends
  // differently and does not use it.
  const std::string left = "; elige otra carpeta en la nube para esta regla";
  ASSERT_EQ(*save("r5", on("s1", "/Same")), "null");
  ASSERT_EQ(*save("ra", on("rA", "/")), "null");
  ASSERT_EQ(*save("rb", on("rB", "/A")), "null");
  struct Case {
    const char* name;
    std::string targets;
    std::string error;
  };
  // Worked through: "/" on s3 is "Docs" under rA, hence inside rule ra's "/". "/B/../A" reduces to
  // "/A", the folder of rule rb, and as both are on rB the note about two remotes sharing a place
  // is absent. In "/x/../../Otra" the first ".." undoes "x" and the second leaves the root.
  const Case cases[] = {
      {"two aliases of one folder", on("s2", "/Same"),
       "la carpeta en la nube '/Same' de 's2' es la misma que la carpeta '/Same' de 's1', de la "
       "regla 'Regla r5', que envía allí otros archivos ('s2' y 's1' guardan en el mismo "
       "sitio)" +
           left},
      {"a pool whose member is the other alias", on_pool,
       "la carpeta en la nube '/Same' de 's2' es la misma que la carpeta '/Same' de 's1', de la "
       "regla 'Regla r5', que envía allí otros archivos ('s2' y 's1' guardan en el mismo "
       "sitio)" +
           left},
      {"an alias onto a folder of the other remote", on("s3", "/"),
       "la carpeta en la nube '/' de 's3' está dentro de la carpeta '/' de 'rA', de la regla "
       "'Regla ra', que envía allí otros archivos ('s3' y 'rA' guardan en el mismo sitio)" +
           left},
      {"a folder written with '..'", on("rB", "/B/../A"),
       "la carpeta en la nube '/B/../A' de 'rB' es la misma que la carpeta '/A' de la regla "
       "'Regla rb', que envía allí otros archivos" +
           left},
      {"a folder above its remote's root", on("rB", "/x/../../Otra"),
       "la carpeta en la nube '/x/../../Otra' de 'rB' sube por encima de su raíz; escríbela sin "
       "ese '..'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The same id can serve all cases, because a refused save stores nothing and r6 is therefore a
    // new rule each time.
    Answer refused = save("r6", c.targets);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "Error guardando regla: " + c.error);
  }
  // This is "Otra" in the shared folder, beside the "Same" of rule r5: sharing a place is no clash
  // unless the folders meet.
  ASSERT_EQ(*save("r6", on("s2", "/Otra")), "null");
  // A rule stored with such a folder before the check still switches.
  ASSERT_TRUE(
      exec(db(), "UPDATE sync_rules SET targets = '" + on("rB", "/../z") + "' WHERE id = 'r6'"));
  EXPECT_EQ(*save("r6", on("rB", "/../z")), "null");

  // rclone cannot read the configuration any more: the pool's rule passes,
  // with one line; one on the same pool's folder is still refused.
  std::ofstream(data / "rclone.conf", std::ios::trunc)
      << "# Encrypted rclone configuration File\n\nRCLONE_ENCRYPT_V0:\nAAAA\n";
  // Capture starts after the file was replaced, so the count below covers the one save of p1.
  test::LogCapture log;
  // The same target was refused above because member s2 and s1 lead to one folder. With the
  // aliases unreadable that link is unknown, and the names 'Dos' and 's1' differ.
  EXPECT_EQ(*save("p1", on_pool), "null");
  const std::string text = log.text();
  std::size_t lines = 0;
  // Counts the matches. Moving `at` one past each match keeps `find` from returning the same place
  // for ever.
  for (std::size_t at = 0; (at = text.find("No se pudo leer la configuración de rclone (Error en "
                                           "config dump: ",
                                           at)) != std::string::npos;
       ++at)
    ++lines;
  EXPECT_EQ(lines, 1u) << text;
  Answer same_pool = save("p2", on_pool);
  ASSERT_FALSE(same_pool.has_value());
  EXPECT_EQ(same_pool.error(),
            "Error guardando regla: la carpeta en la nube '/Same' de 'Dos' es la misma que la "
            "carpeta '/Same' de la regla 'Regla p1', que envía allí otros archivos" +
                left);
  // The stored rules are r5, ra, rb, r6 and p1; the refused p2 is not among them.
  EXPECT_EQ(Json::parse(*call("get_sync_rules")).size(), 5u);
}

// A rule folder is judged as the system resolves it: never the whole disk,
// never the data folder or a folder inside it (the inbox aside), never a
// relative or empty one. A folder that holds the data folder stays allowed.
TEST_F(SyncCommands, RuleFoldersOutsideTheAllowedOnesAreNotStored) {
  const std::filesystem::path data = dir_ / ".config" / "Veltrimak";
  std::filesystem::create_directories(data / "inbox" / "fotos");
  std::filesystem::create_directories(data / "models");
  std::filesystem::create_directories(dir_ / "Documentos");
  std::filesystem::create_symlink(data, dir_ / "datos");
  std::filesystem::create_symlink("/", dir_ / "raiz");
  struct Case {
    std::string folder;
    bool allowed;
  };
  // The folders are judged after links and ".." are resolved, so "/tmp/.." counts as the root and
  // "datos/models" as a folder inside the data folder. The relative "Documentos" is refused
  // although a folder of that name exists under `dir_`.
  const Case cases[] = {
      {"/", false},
      {"//", false},
      {"/tmp/..", false},
      {(dir_ / "raiz").string(), false},  // a link to the root
      {"", false},
      {"Documentos", false},
      {"./Documentos", false},
      {data.string(), false},
      {data.string() + "/", false},
      {(data / "models").string(), false},
      {(data / "nueva").string(), false},  // not there yet, still inside
      {(dir_ / "datos").string(), false},  // a link to the data folder
      {(dir_ / "datos" / "models").string(), false},
      {(dir_ / "Documentos" / ".." / ".config" / "Veltrimak").string(), false},
      {(data / "inbox").string(), true},
      {(data / "inbox" / "fotos").string(), true},
      {(dir_ / "Documentos").string(), true},
      {dir_.string(), true},  // holds the data folder
      {(dir_ / ".config").string(), true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    // A fresh id for each case makes each save a new rule, so no stored folder can influence the
    // outcome.
    Json rule = Json::parse(rule_json("f" + std::to_string(n++), false));
    rule["source_path"] = c.folder;
    rule["filter_preset"] = "default";  // the page's own value: free text
    Answer answer = call("save_sync_rule", Json{{"rule", rule}}.dump());
    if (c.allowed) {
      EXPECT_TRUE(answer.has_value()) << answer.error();
    } else {
      ASSERT_FALSE(answer.has_value());
      // One message serves all refused cases. The folder "nueva" does not exist, yet it gets this
      // error and not "carpeta no encontrada", so being forbidden takes precedence over being
      // absent.
      EXPECT_EQ(answer.error(), "Error guardando regla: carpeta no permitida");
    }
  }
  std::vector<std::string> stored;
  for (const auto& rule : Json::parse(*call("get_sync_rules")))
    stored.push_back(rule["source_path"].get<std::string>());
  std::vector<std::string> expected;
  for (const auto& c : cases)
    if (c.allowed) expected.push_back(c.folder);
  // Both lists are sorted because the listing has its own order. The paths must match as they were
  // sent, which shows that the resolved form is used for judging and not for storing.
  std::sort(stored.begin(), stored.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(stored, expected);
}

}  // namespace
}  // namespace vk
