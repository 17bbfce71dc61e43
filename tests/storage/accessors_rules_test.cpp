/*
 * Checks how sync rules travel between SyncRule values and rows of sync_rules, on a freshly
 * prepared database for each test. Rows get in by two routes: insert_sync_rule for what the
 * accessor writes, and plant_rule for SQL values of the test's choosing. They come back through
 * load_sync_rules or, where the stored form itself matters, through a direct query whose columns
 * are joined with '|'. The loader orders by creation time, newest first, so the tests that check
 * order plant rows with distinct times.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "crypto/log_capture.h"
#include "storage/accessors.h"
#include "storage/db_fixture.h"

namespace vk {
namespace {

class RuleAccessorsTest : public test::PreparedDbTest {
 protected:
  // A row written with SQL of the test's own, so that values the accessor
  // would never write (NULLs, wrong kinds) can be planted. `overrides` is a
  // list of "column = value" assignments applied after the insert.
  void plant_rule(const std::string& id, const std::string& created_at,
                  const std::string& overrides = "") {
    // The arguments are spliced into the statement as they are, so they must not contain a single
    // quote. Columns not named here take the schema's defaults.
    sql("INSERT INTO sync_rules (id, name, source_path, targets, custom_excludes, created_at) "
        "VALUES ('" + id + "', 'n', '/src', '[]', '[]', '" + created_at + "')");
    // The row goes in whole and is altered afterwards, so a case names just the columns it wants
    // to damage.
    if (!overrides.empty()) sql("UPDATE sync_rules SET " + overrides + " WHERE id = '" + id + "'");
  }

  std::vector<std::string> loaded_ids() {
    auto rules = load_sync_rules(db);
    // EXPECT, not ASSERT, because ASSERT needs a function that returns void. The streamed error()
    // is evaluated only when the check fails, which is when there is an error to read. A failed
    // load gives an empty list.
    EXPECT_TRUE(rules.has_value()) << rules.error();
    std::vector<std::string> ids;
    if (rules)
      for (const auto& rule : *rules) ids.push_back(rule.id);
    return ids;
  }
};

SyncRule sample_rule(std::string id) {
  SyncRule rule;
  rule.id = std::move(id);
  rule.name = "Fotos";
  rule.source_path = "/home/u/Fotos";
  // The two targets cover both forms of the last field, absent and set, which are stored as a JSON
  // null and a string.
  rule.targets = {{"t1", "gdrive", "Backup/Fotos", "drive", "Mi Drive", std::nullopt},
                  {"t2", "pool", "", "jbod", "Pool", std::string("jbod_1")}};
  rule.sync_mode = "interval";
  rule.interval_minutes = 15;
  rule.strategy = "copy";
  rule.filter_preset = "photos";
  rule.custom_excludes = {"*.tmp", "node_modules"};
  rule.encryption_enabled = true;
  rule.enabled = true;
  rule.conflict_strategy = "keep_both";
  return rule;
}

TEST_F(RuleAccessorsTest, SavedRuleReadsBackFieldForField) {
  SyncRule rule = sample_rule("r1");
  // The quote would end the literal if the name were spliced into the INSERT; reading back the
  // same text shows it was bound as a value.
  rule.name = "it's'; DROP TABLE sync_rules; --";
  ASSERT_TRUE(insert_sync_rule(db, rule).has_value());

  auto rules = load_sync_rules(db);
  ASSERT_TRUE(rules.has_value()) << rules.error();
  ASSERT_EQ(rules->size(), 1u);
  EXPECT_EQ(serialize_sync_rule((*rules)[0]), serialize_sync_rule(rule));
  // The round trip alone would still pass if writer and reader changed together, so the stored
  // text is pinned too: key order, null for an absent jbod_id, and 1 for true.
  EXPECT_EQ(test::query_rows(db, "SELECT targets, custom_excludes, encryption_enabled, enabled "
                                 "FROM sync_rules"),
            std::vector<std::string>{
                R"([{"id":"t1","remote_name":"gdrive","remote_path":"Backup/Fotos",)"
                R"("protocol":"drive","display_name":"Mi Drive","jbod_id":null},)"
                R"({"id":"t2","remote_name":"pool","remote_path":"","protocol":"jbod",)"
                R"("display_name":"Pool","jbod_id":"jbod_1"}]|["*.tmp","node_modules"]|1|1)"});
}

TEST_F(RuleAccessorsTest, UpsertReplacesValuesButKeepsCreationTimeAndPosition) {
  plant_rule("old", "2024-01-01 00:00:00");
  plant_rule("new", "2025-01-01 00:00:00");
  ASSERT_EQ(loaded_ids(), (std::vector<std::string>{"new", "old"}));

  SyncRule changed = sample_rule("old");
  changed.interval_minutes.reset();
  changed.cron_expression.reset();
  changed.enabled = false;
  ASSERT_TRUE(insert_sync_rule(db, changed).has_value());

  // A write that deleted and inserted the row anew would give "old" a fresh creation time and move
  // it to the front.
  EXPECT_EQ(loaded_ids(), (std::vector<std::string>{"new", "old"}));
  EXPECT_EQ(test::query_rows(db,
                             "SELECT name, interval_minutes, cron_expression, enabled, created_at, "
                             "updated_at > created_at FROM sync_rules WHERE id = 'old'"),
            std::vector<std::string>{"Fotos|NULL|NULL|0|2024-01-01 00:00:00|1"});
}

// `check` may be empty only when `loads` is false: calling an empty std::function throws.
struct RowCase {
  const char* label;
  const char* overrides;  // SQL assignments on a planted row
  bool loads;
  // Checked on the loaded rule when `loads`.
  std::function<void(const SyncRule&)> check;
};

TEST_F(RuleAccessorsTest, RowMappingAndDamagedRowsAreSkippedAlone) {
  // The position in this table gives each row its id and time, and the final checks rely on the
  // six loading cases coming first. 4294967295 is the largest 32-bit unsigned value, so 4294967296
  // is one too many. SQLite keeps 2.5 as a REAL even in an INTEGER column, and x'4142' is a blob,
  // not text.
  const std::vector<RowCase> cases = {
      {"null conflict strategy", "conflict_strategy = NULL", true,
       [](const SyncRule& r) { EXPECT_EQ(r.conflict_strategy, "keep_local"); }},
      {"targets not json", "targets = 'not json'", true,
       [](const SyncRule& r) { EXPECT_TRUE(r.targets.empty()); }},
      {"excludes not json", "custom_excludes = '{oops'", true,
       [](const SyncRule& r) { EXPECT_TRUE(r.custom_excludes.empty()); }},
      {"enabled two", "enabled = 2, encryption_enabled = -1", true,
       [](const SyncRule& r) {
         // Flags read as true for nonzero integers, here 2 and -1, not just for 1.
         EXPECT_TRUE(r.enabled);
         EXPECT_TRUE(r.encryption_enabled);
       }},
      {"interval at limit", "interval_minutes = 4294967295", true,
       [](const SyncRule& r) { EXPECT_EQ(r.interval_minutes, 4294967295u); }},
      {"interval null", "interval_minutes = NULL, cron_expression = '0 3 * * *'", true,
       [](const SyncRule& r) {
         EXPECT_EQ(r.interval_minutes, std::nullopt);
         EXPECT_EQ(r.cron_expression, "0 3 * * *");
       }},
      {"interval negative", "interval_minutes = -5", false, {}},
      {"interval too large", "interval_minutes = 4294967296", false, {}},
      {"interval not integer", "interval_minutes = 2.5", false, {}},
      {"excludes null", "custom_excludes = NULL", false, {}},
      {"name of wrong kind", "name = x'4142'", false, {}},
      {"enabled beyond i32", "enabled = 4294967296", false, {}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Zero padding makes text order equal time order: without it second "5" would sort after
    // second "11".
    plant_rule("rule" + std::to_string(i), "2025-01-01 00:00:" + fmt::format("{:02}", i),
               cases[i].overrides);
  }

  // Capturing starts after the planting, so the text holds what the loader logs.
  test::LogCapture log;
  auto rules = load_sync_rules(db);
  const std::string text = log.text();
  ASSERT_TRUE(rules.has_value()) << rules.error();

  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].label);
    const std::string id = "rule" + std::to_string(i);
    auto found = std::find_if(rules->begin(), rules->end(),
                              [&](const SyncRule& r) { return r.id == id; });
    // The closing quote matters: without it the search for rule1 would also hit the message for
    // rule10.
    const bool warned = text.find("Regla '" + id + "' omitida") != std::string::npos;
    EXPECT_EQ(found != rules->end(), cases[i].loads);
    EXPECT_EQ(warned, !cases[i].loads);
    // The second test keeps end() from being dereferenced when a row that should load is absent.
    if (cases[i].loads && found != rules->end()) cases[i].check(*found);
  }
  // The good rows keep their newest-first order around the skipped ones.
  ASSERT_EQ(rules->size(), 6u);
  // Cases 0 to 5 load, and rule5 has the latest second among them, so it comes first and rule0
  // last.
  EXPECT_EQ((*rules)[0].id, "rule5");
  EXPECT_EQ((*rules)[5].id, "rule0");
}

TEST_F(RuleAccessorsTest, SetRuleEnabledCountsRowsAndBindsTheId) {
  ASSERT_TRUE(insert_sync_rule(db, sample_rule("a")).has_value());
  ASSERT_TRUE(insert_sync_rule(db, sample_rule("b")).has_value());
  EXPECT_EQ(set_rule_enabled(db, "a", false), 1);
  EXPECT_EQ(set_rule_enabled(db, "missing", true), 0);
  // Spliced into the SQL, this id would make the condition true for both rows. Bound as a value it
  // matches none, and the query below shows "b" still enabled.
  EXPECT_EQ(set_rule_enabled(db, "a' OR '1'='1", false), 0);
  EXPECT_EQ(test::query_rows(db, "SELECT id, enabled FROM sync_rules ORDER BY id"),
            (std::vector<std::string>{"a|0", "b|1"}));
}

TEST_F(RuleAccessorsTest, DatabaseErrorsArePassedOn) {
  ASSERT_TRUE(exec(db, "DROP TABLE sync_rules").has_value());
  auto rules = load_sync_rules(db);
  ASSERT_FALSE(rules.has_value());
  // The text is SQLite's own message, handed on without a prefix.
  EXPECT_EQ(rules.error(), "no such table: sync_rules");
  EXPECT_FALSE(insert_sync_rule(db, sample_rule("x")).has_value());
}

}  // namespace
}  // namespace vk
