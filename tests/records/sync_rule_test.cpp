/*
 * Checks how sync rules and their targets are written and read, both as compact text and as
 * generic JSON values. Nearly all tests start from sample_rule, whose values are chosen to be
 * awkward, and then alter a copy. The text form keeps the declared key order while the value form
 * sorts its keys, so the tests pin both orders and then read each form back. Errors from a value
 * carry no position, whereas errors from text end in a line and column.
 */
#include "records/sync_rule.h"

#include <gtest/gtest.h>

namespace vk {
namespace {

// Covers the cases that writing can get wrong: quotes, a newline, backslashes, a non-ASCII letter,
// a control character, the largest u32 and an unknown mode. The cron_expression is left unset, and
// only the second target has a jbod_id.
SyncRule sample_rule() {
  SyncRule r;
  r.id = "r1";
  r.name = "Fotos \"2024\"\n";
  r.source_path = "C:\\Users\\ana\\Fotos/ñ";
  r.targets = {{"t1", "gdrive", "/backup", "drive", "Drive", std::nullopt},
               {"t2", "", "", "", "", "jbod_1"}};
  r.sync_mode = "weird-mode";
  r.interval_minutes = 4294967295u;
  r.strategy = "mirror";
  r.filter_preset = "";
  r.custom_excludes = {"*.tmp", "\x01"};
  r.encryption_enabled = true;
  r.enabled = false;
  r.conflict_strategy = "newest";
  return r;
}

// Builds a new value on each call, so an edit made in one case can't reach the next. It goes
// through serialize_sync_rule, so a fault in the text writer would show in the reader tests as
// well.
Json rule_object() { return Json::parse(serialize_sync_rule(sample_rule())); }

TEST(SyncRuleRecords, CompactTextHasAllKeysInDeclarationOrder) {
  SyncRule r = sample_rule();
  r.interval_minutes.reset();
  r.targets.resize(1);
  EXPECT_EQ(serialize_sync_rule(r),
            R"({"id":"r1","name":"Fotos \"2024\"\n","source_path":"C:\\Users\\ana\\Fotos/ñ",)"
            R"("targets":[{"id":"t1","remote_name":"gdrive","remote_path":"/backup","protocol":"drive",)"
            R"("display_name":"Drive","jbod_id":null}],"sync_mode":"weird-mode","interval_minutes":null,)"
            R"("cron_expression":null,"strategy":"mirror","filter_preset":"","custom_excludes":["*.tmp",)"
            R"("\u0001"],"encryption_enabled":true,"enabled":false,"conflict_strategy":"newest"})");
  EXPECT_EQ(serialize_sync_rules({}), "[]");
  // A list is exactly its elements' own texts inside brackets, so the single and the list writer
  // can't drift apart.
  EXPECT_EQ(serialize_sync_targets(r.targets), "[" + serialize_sync_target(r.targets[0]) + "]");
}

TEST(SyncRuleRecords, BackupValuePrintsKeysInByteOrder) {
  const Json v = serialize_backup_sync_rule(sample_rule());
  std::vector<std::string> keys;
  for (const auto& [k, _] : v.items()) keys.push_back(k);
  // Byte order puts enabled before encryption_enabled, since a comes before c in the third place,
  // while the declared order has them the other way round.
  EXPECT_EQ(keys, (std::vector<std::string>{"conflict_strategy", "cron_expression",
                                            "custom_excludes", "enabled", "encryption_enabled",
                                            "filter_preset", "id", "interval_minutes", "name",
                                            "source_path", "strategy", "sync_mode", "targets"}));
  EXPECT_TRUE(v["cron_expression"].is_null());
  // The interval must be stored as an unsigned number for 4294967295 to stay itself; a signed
  // 32-bit value could not hold it.
  EXPECT_TRUE(v["interval_minutes"].is_number_unsigned());
  EXPECT_EQ(write_compact_value(v["targets"][1]),
            R"({"display_name":"","id":"t2","jbod_id":"jbod_1","protocol":"","remote_name":"","remote_path":""})");
}

TEST(SyncRuleRecords, RoundTripsThroughTextAndValue) {
  const SyncRule r = sample_rule();
  auto from_value = sync_rule_from_value(serialize_backup_sync_rule(r));
  ASSERT_TRUE(from_value) << from_value.error();
  // The rules are compared through their written text, which covers all fields at once. The value
  // has its keys sorted, so this also shows that fields are found by name and not by position.
  EXPECT_EQ(serialize_sync_rule(*from_value), serialize_sync_rule(r));
  auto from_text = read_record_text<SyncRule>(serialize_sync_rule(r));
  ASSERT_TRUE(from_text) << from_text.error();
  EXPECT_EQ(from_text->name, r.name);
  EXPECT_EQ(from_text->source_path, r.source_path);
  EXPECT_EQ(from_text->targets[1].jbod_id, "jbod_1");
}

struct Edit {
  const char* label;
  // A plain function pointer is enough because the lambdas in the table capture nothing; each one
  // changes the given value in place.
  void (*apply)(Json&);
  const char* error;  // "" = reads
};

TEST(SyncRuleRecords, ReaderEdgeCases) {
  // With several fields missing, the first in declared order is named: name comes before enabled.
  // In array form a target may leave out only its optional last place, so five strings read and
  // four do not. Seven elements are reported by length, since the value's size is known
  // beforehand.
  const Edit edits[] = {
      {"no interval or cron", [](Json& j) { j.erase("interval_minutes"); j.erase("cron_expression"); }, ""},
      {"name and enabled missing", [](Json& j) { j.erase("enabled"); j.erase("name"); },
       "missing field `name`"},
      {"Name instead of name", [](Json& j) { j["Name"] = j["name"]; j.erase("name"); },
       "missing field `name`"},
      {"extra key", [](Json& j) { j["extra"] = Json::parse(R"({"a":[1]})"); }, ""},
      {"interval 4294967296", [](Json& j) { j["interval_minutes"] = 4294967296u; },
       "invalid value: integer `4294967296`, expected u32"},
      {"interval -1", [](Json& j) { j["interval_minutes"] = -1; },
       "invalid value: integer `-1`, expected u32"},
      {"interval 15.0", [](Json& j) { j["interval_minutes"] = 15.0; },
       "invalid type: floating point `15.0`, expected u32"},
      {"enabled 1", [](Json& j) { j["enabled"] = 1; },
       "invalid type: integer `1`, expected a boolean"},
      {"targets object", [](Json& j) { j["targets"] = Json::object(); },
       "invalid type: map, expected a sequence"},
      {"targets empty", [](Json& j) { j["targets"] = Json::array(); }, ""},
      {"target of 5 strings", [](Json& j) { j["targets"] = Json::parse(R"([["a","b","c","d","e"]])"); }, ""},
      {"target of 4 strings", [](Json& j) { j["targets"] = Json::parse(R"([["a","b","c","d"]])"); },
       "invalid length 4, expected struct SyncTarget with 6 elements"},
      {"target of 7", [](Json& j) { j["targets"] = Json::parse(R"([["a","b","c","d","e",null,1]])"); },
       "invalid length 7, expected fewer elements in array"},
      {"exclude not text", [](Json& j) { j["custom_excludes"] = Json::parse("[1]"); },
       "invalid type: integer `1`, expected a string"},
      {"cron number", [](Json& j) { j["cron_expression"] = 5; },
       "invalid type: integer `5`, expected a string"},
  };
  for (const auto& e : edits) {
    Json j = rule_object();
    e.apply(j);
    auto r = sync_rule_from_value(j);
    EXPECT_EQ(r ? "" : r.error(), e.error) << e.label;
  }
  auto without = rule_object();
  without.erase("interval_minutes");
  auto r = sync_rule_from_value(without);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->interval_minutes);
  // An absent interval comes back as an explicit null, so reading and writing a rule again can add
  // keys that the input lacked.
  EXPECT_NE(serialize_sync_rule(*r).find(R"("interval_minutes":null)"), std::string::npos);
}

TEST(SyncRuleRecords, ArrayFormOfARule) {
  Json fields = Json::array();
  // The order of this list is the format: in array form the position alone tells the reader which
  // field it has. A field added to SyncRule has to be added here in its declared place.
  for (const char* key : {"id", "name", "source_path", "targets", "sync_mode", "interval_minutes",
                          "cron_expression", "strategy", "filter_preset", "custom_excludes",
                          "encryption_enabled", "enabled", "conflict_strategy"})
    fields.push_back(rule_object()[key]);
  EXPECT_TRUE(sync_rule_from_value(fields));
  Json shorter = fields;
  // Index 12 is the last of the 13 places, conflict_strategy, so everything before it still lines
  // up and only the length is wrong.
  shorter.erase(12);
  EXPECT_EQ(sync_rule_from_value(shorter).error(),
            "invalid length 12, expected struct SyncRule with 13 elements");
  Json longer = fields;
  longer.push_back(1);
  EXPECT_EQ(sync_rule_from_value(longer).error(),
            "invalid length 14, expected fewer elements in array");
  EXPECT_EQ(sync_rule_from_value(Json("r")).error(),
            "invalid type: string \"r\", expected struct SyncRule");
}

TEST(SyncRuleRecords, TargetsColumn) {
  auto empty = parse_sync_targets("[]");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // The first target omits jbod_id as an object, the second fills it as the sixth array element,
  // and white space around the list is accepted.
  auto two = parse_sync_targets(
      R"( [{"id":"a","remote_name":"r","remote_path":"/","protocol":"p","display_name":"d"},)"
      R"(["b","r","/","p","d","jbod_2"]] )");
  ASSERT_TRUE(two) << two.error();
  ASSERT_EQ(two->size(), 2u);
  EXPECT_FALSE((*two)[0].jbod_id);
  EXPECT_EQ((*two)[1].jbod_id, "jbod_2");
  // A repeated key can be caught only while reading text, because a JSON object value holds one
  // entry per key. Column 15 is the end of the second "id".
  EXPECT_EQ(parse_sync_targets(R"([{"id":"a","id":"b"}])").error(),
            "duplicate field `id` at line 1 column 15");
  EXPECT_EQ(parse_sync_targets(R"({"id":"a"})").error(),
            "invalid type: map, expected a sequence at line 1 column 0");
  // The same seven elements that a value reports as length 7 are reported here as trailing
  // characters, because the text reader stops at the first element too many: the 1 in column 28.
  EXPECT_EQ(parse_sync_targets(R"([["a","b","c","d","e",null,1]])").error(),
            "trailing characters at line 1 column 28");
  EXPECT_EQ(parse_sync_targets("[] x").error(), "trailing characters at line 1 column 4");
}

}  // namespace
}  // namespace vk
