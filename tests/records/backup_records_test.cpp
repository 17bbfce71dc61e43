/*
 * Tests reading and writing of configuration backups. parse_config_backup takes the text of a file
 * and config_backup_from_value a parsed value, and both must yield the same record and, apart from
 * positions and one wording, the same errors. serialize_config_backup_reply writes the compact
 * form, which has to be readable again and give identical text the second time. The edge cases
 * start from one valid backup, change one thing and pass the result through both readers.
 */
#include "records/backup_records.h"

#include <gtest/gtest.h>

#include <regex>

namespace vk {
namespace {

// Indented on purpose, so that reading and then writing it shows the white space disappear. The
// rules mix an object, a string, a number, null and an empty object because they are kept as free
// Json, while the other lists have fixed shapes. The first rule gives name before id to show what
// happens to key order.
const char* const kBackup = R"({
  "version": 1,
  "created_at": "2024-05-01T10:00:00Z",
  "google_email": "ana@example.com",
  "settings": [["max_workers", "4"], ["language", "es"], ["language", "en"]],
  "rules": [{"name": "Fotos", "id": "r1", "targets": [{"id": "t"}]}, "viejo", 3, null, {}],
  "jbods": [{"id": "jbod_1", "name": "JBOD 1", "members": [["gdrive", 0], ["mega", 4294967295]]}],
  "cloud_accounts": [{"remote_name": "gdrive", "provider": "drive", "display_name": "Drive de Ana"}]
})";

Json backup_value() { return Json::parse(kBackup); }

// Cuts the position off a text error so that it can be compared with the error for a value. The
// pattern is anchored at the end, and an error without a position comes back unchanged.
std::string without_position(const std::string& error) {
  return std::regex_replace(error, std::regex(" at line \\d+ column \\d+$"), "");
}

TEST(BackupRecords, ReadsTheFileTextAndTheArgument) {
  auto text = parse_config_backup(kBackup);
  ASSERT_TRUE(text) << text.error();
  const ConfigBackup& b = *text;
  EXPECT_EQ(b.version, 1u);
  EXPECT_EQ(b.google_email, "ana@example.com");
  ASSERT_EQ(b.settings.size(), 3u);  // repeated keys are kept as rows
  // The second "language" row must keep its place after the first; a map in between would merge
  // them.
  EXPECT_EQ(b.settings[2], (std::pair<std::string, std::string>{"language", "en"}));
  ASSERT_EQ(b.rules.size(), 5u);
  EXPECT_EQ(b.rules[1], "viejo");
  EXPECT_TRUE(b.rules[3].is_null());
  ASSERT_EQ(b.jbods.size(), 1u);
  EXPECT_EQ(b.jbods[0].members[1], (std::pair<std::string, std::uint32_t>{"mega", 4294967295u}));
  EXPECT_EQ(b.cloud_accounts[0].provider, "drive");
  EXPECT_EQ(b.cloud_accounts[0].display_name, "Drive de Ana");

  auto value = config_backup_from_value(backup_value());
  ASSERT_TRUE(value) << value.error();
  // Comparing the written texts checks the full record from both readers at once.
  EXPECT_EQ(serialize_config_backup_reply(*value), serialize_config_backup_reply(b));
}

TEST(BackupRecords, ReplyIsCompactAndReadsBack) {
  // No backup is written as the JSON literal null, which differs from the empty backup below with
  // its seven keys.
  EXPECT_EQ(serialize_config_backup_reply(std::nullopt), "null");
  ConfigBackup empty;
  EXPECT_EQ(
      serialize_config_backup_reply(empty),
      R"({"version":0,"created_at":"","google_email":"","settings":[],"rules":[],"jbods":[],"cloud_accounts":[]})");

  const std::string reply = serialize_config_backup_reply(*parse_config_backup(kBackup));
  // Record fields follow declaration order, but the rule comes out with id before name, because
  // free Json is written with sorted keys.
  EXPECT_EQ(
      reply,
      R"({"version":1,"created_at":"2024-05-01T10:00:00Z","google_email":"ana@example.com",)"
      R"("settings":[["max_workers","4"],["language","es"],["language","en"]],)"
      R"("rules":[{"id":"r1","name":"Fotos","targets":[{"id":"t"}]},"viejo",3,null,{}],)"
      R"("jbods":[{"id":"jbod_1","name":"JBOD 1","members":[["gdrive",0],["mega",4294967295]]}],)"
      R"("cloud_accounts":[{"remote_name":"gdrive","provider":"drive","display_name":"Drive de Ana"}]})");
  auto back = parse_config_backup(reply);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(serialize_config_backup_reply(*back), reply);
}

// One change to the valid backup with the error it causes. Leaving text_error at nullptr means
// that both readers use the same words once the position is removed.
struct Edit {
  const char* label;
  void (*apply)(Json&);
  const char* error;                 // "" = reads; the same from the value and from its text
  const char* text_error = nullptr;  // when the text reader words it otherwise
};

TEST(BackupRecords, ReaderEdgeCases) {
  // Settings and pool members are bare pairs and must be arrays of two, whereas pools, accounts
  // and the backup itself may be objects or full arrays. A third element in a setting is the one
  // place where the readers differ: the value reader knows the length is 3, the text reader just
  // finds more characters. Rules are missing from the type errors inside lists because they accept
  // whatever they hold.
  const Edit edits[] = {
      {"all lists empty",
       [](Json& j) {
         for (auto k : {"settings", "rules", "jbods", "cloud_accounts"}) j[k] = Json::array();
       },
       ""},
      {"google_email null", [](Json& j) { j["google_email"] = nullptr; },
       "invalid type: null, expected a string"},
      {"google_email missing", [](Json& j) { j.erase("google_email"); },
       "missing field `google_email`"},
      {"google_email empty", [](Json& j) { j["google_email"] = ""; }, ""},
      {"first missing field is named",
       [](Json& j) {
         j.erase("cloud_accounts");
         j.erase("created_at");
       },
       "missing field `created_at`"},
      {"version 1.0", [](Json& j) { j["version"] = 1.0; },
       "invalid type: floating point `1.0`, expected u32"},
      {"version -1", [](Json& j) { j["version"] = -1; },
       "invalid value: integer `-1`, expected u32"},
      {"version 0", [](Json& j) { j["version"] = 0; }, ""},
      {"version 4294967295", [](Json& j) { j["version"] = 4294967295u; }, ""},
      {"setting of three", [](Json& j) { j["settings"][0].push_back("x"); },
       "invalid length 3, expected fewer elements in array", "trailing characters"},
      {"setting of one", [](Json& j) { j["settings"][0].erase(1); },
       "invalid length 1, expected a tuple of size 2"},
      {"setting as object",
       [](Json& j) {
         j["settings"][0] = Json{{"key", "a"}, {"value", "b"}};
       },
       "invalid type: map, expected a tuple of size 2"},
      {"settings as object",
       [](Json& j) {
         // A braced list of pairs that begin with a string builds an object, not an array of
         // arrays, which is why the expected error speaks of a map.
         j["settings"] = Json{{"max_workers", "4"}};
       },
       "invalid type: map, expected a sequence"},
      {"setting value a number", [](Json& j) { j["settings"][0][1] = 4; },
       "invalid type: integer `4`, expected a string"},
      {"rules null", [](Json& j) { j["rules"] = nullptr; },
       "invalid type: null, expected a sequence"},
      {"pool as array", [](Json& j) { j["jbods"][0] = Json::parse(R"(["jbod_2","P",[["a",1]]])"); },
       ""},
      {"pool as short array", [](Json& j) { j["jbods"][0] = Json::parse(R"(["jbod_2","P"])"); },
       "invalid length 2, expected struct JbodBackup with 3 elements"},
      {"pool as text", [](Json& j) { j["jbods"][0] = "jbod_1"; },
       "invalid type: string \"jbod_1\", expected struct JbodBackup"},
      {"member as object",
       [](Json& j) {
         j["jbods"][0]["members"][0] = Json{{"remote_name", "a"}, {"fill_order", 0}};
       },
       "invalid type: map, expected a tuple of size 2"},
      {"fill_order 4294967296", [](Json& j) { j["jbods"][0]["members"][0][1] = 4294967296u; },
       "invalid value: integer `4294967296`, expected u32"},
      {"account as array",
       [](Json& j) { j["cloud_accounts"][0] = Json::parse(R"(["r","p","d"])"); }, ""},
      {"account missing provider", [](Json& j) { j["cloud_accounts"][0].erase("provider"); },
       "missing field `provider`"},
      {"unknown keys anywhere",
       [](Json& j) {
         j["extra"] = Json::parse(R"({"a":[1,{"b":null}]})");
         j["jbods"][0]["x"] = Json::array();
         j["cloud_accounts"][0]["y"] = Json::object();
       },
       ""},
      {"backup as array of seven",
       [](Json& j) {
         // Collected in a separate array first, because assigning to j earlier would destroy the
         // object still being read.
         Json a = Json::array();
         for (auto k : {"version", "created_at", "google_email", "settings", "rules", "jbods",
                        "cloud_accounts"})
           a.push_back(j[k]);
         j = a;
       },
       ""},
      {"backup as array of six", [](Json& j) { j = Json::parse(R"([1,"c","e",[],[],[]])"); },
       "invalid length 6, expected struct ConfigBackup with 7 elements"},
  };
  for (const auto& e : edits) {
    Json j = backup_value();
    e.apply(j);
    auto from_value = config_backup_from_value(j);
    EXPECT_EQ(from_value ? "" : from_value.error(), e.error) << e.label;
    // The indented dump puts the faulty value on a line that varies with the edit, so the position
    // is removed here and checked in the next test instead. Repeated keys cannot be tested this
    // way, as a Json object cannot hold them.
    auto from_text = parse_config_backup(j.dump(2));
    EXPECT_EQ(from_text ? "" : without_position(from_text.error()),
              e.text_error ? e.text_error : e.error)
        << e.label << " (text)";
  }

  auto account = parse_config_backup(
      R"({"version":1,"created_at":"","google_email":"","settings":[],"rules":[],"jbods":[],"cloud_accounts":[["r","p","d"]]})");
  ASSERT_TRUE(account);
  // The three strings differ to prove the positional order of an account: remote_name, provider,
  // display_name. The table above shows only that such an array reads.
  EXPECT_EQ(account->cloud_accounts[0].provider, "p");
  EXPECT_EQ(account->cloud_accounts[0].display_name, "d");
}

TEST(BackupRecords, TextOnlyErrors) {
  // Dumped without indentation, so the text is one line and its length gives the columns below: a
  // second value starts at size + 1, and an x after a space at size + 2.
  const std::string valid = backup_value().dump();
  // The last two rows stop at the first fault, before the missing fields are noticed. A repeated
  // version is reported at column 22, the closing quote of the second key. In the setting of
  // three, column 69 is the opening quote of "c", where the pair should already have ended.
  const struct {
    const char* label;
    std::string text;
    std::string error;
  } cases[] = {
      {"white space after", valid + " \n\t\r", ""},
      {"a second value", valid + "{}",
       "trailing characters at line 1 column " + std::to_string(valid.size() + 1)},
      {"a character", valid + " x",
       "trailing characters at line 1 column " + std::to_string(valid.size() + 2)},
      {"repeated key", R"({"version":1,"version":1})",
       "duplicate field `version` at line 1 column 22"},
      {"setting of three",
       R"({"version":1,"created_at":"","google_email":"","settings":[["a","b","c"]]})",
       "trailing characters at line 1 column 69"},
  };
  for (const auto& c : cases) {
    auto r = parse_config_backup(c.text);
    EXPECT_EQ(r ? "" : r.error(), c.error) << c.label;
  }
}

}  // namespace
}  // namespace vk
