/*
 * Checks the writers of the settings, status, transfer, pool, account and model option records,
 * and the reader of the settings. The text writers keep declaration order, whereas transfer
 * entries can also become Json values, which print with sorted keys. Settings are the one record
 * here that goes both ways: app_settings_from_value takes an object or a positional array, and its
 * result is written again to compare it with the starting text. Unlike the AI configuration,
 * settings have no defaults to fall back on, so a missing field is an error.
 */
#include "records/app_records.h"

#include <gtest/gtest.h>

namespace vk {
namespace {

// Initialised by position, so the values must follow the field order of AppSettings and stay in
// step with kSettingsText. Neighbouring flags of the same type would swap without a compile error.
AppSettings sample_settings() {
  return {4, 2000, 0, true, "es", "all", true, false, true, false, "123:ab\"c", {-100, 7}};
}

// Both the expected output of the writer and the starting point that the reader cases edit. The
// quote inside the token and the negative id test escaping and signed ids.
const char* kSettingsText =
    R"({"max_workers":4,"debounce_ms":2000,"bandwidth_limit_kbps":0,"start_with_os":true,)"
    R"("language":"es","notification_level":"all","ai_require_confirmation":true,)"
    R"("ai_enabled":false,"wizard_completed":true,"config_backup_enabled":false,)"
    R"("telegram_bot_token":"123:ab\"c","telegram_allowed_ids":[-100,7]})";

TEST(AppSettingsRecord, WritesTwelveKeysInDeclarationOrderAndReadsBack) {
  EXPECT_EQ(serialize_app_settings(sample_settings()), kSettingsText);
  AppSettings none = sample_settings();
  none.telegram_allowed_ids.clear();
  // With no ids the key must still be written, because the reader refuses settings that lack
  // telegram_allowed_ids.
  EXPECT_NE(serialize_app_settings(none).find(R"("telegram_allowed_ids":[])"), std::string::npos);

  // What get_settings answers, save_settings reads back unchanged.
  auto back = app_settings_from_value(Json::parse(kSettingsText));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(serialize_app_settings(*back), kSettingsText);
}

// One change to otherwise valid settings. A plain function pointer is enough because the lambdas
// in the table capture nothing.
struct SettingsCase {
  const char* label;
  void (*edit)(Json&);  // applied to the object form
  const char* error;    // "" = reads
};

TEST(AppSettingsRecord, Reader) {
  // With several fields missing, the one declared first is named: language comes before
  // telegram_allowed_ids, although the latter is erased first. Numbers fail in two ways: 4.0 is an
  // "invalid type" even though its value is whole, while -1 and 4294967296 are an "invalid value"
  // outside u32, whose last accepted number is 4294967295. For ids the limit is i64, so
  // 9223372036854775808 is one too many. An empty id list reads, a missing one does not.
  const SettingsCase cases[] = {
      {"keys in byte order plus an unknown one",
       [](Json& j) { j["zz_extra"] = Json::parse(R"([{"deep":[1,{"x":null}]}])"); }, ""},
      {"no language nor allowed ids",
       [](Json& j) { j.erase("telegram_allowed_ids"); j.erase("language"); },
       "missing field `language`"},
      {"no allowed ids", [](Json& j) { j.erase("telegram_allowed_ids"); },
       "missing field `telegram_allowed_ids`"},
      {"no approved users", [](Json& j) { j["telegram_allowed_ids"] = Json::array(); }, ""},
      {"language null", [](Json& j) { j["language"] = nullptr; },
       "invalid type: null, expected a string"},
      {"max_workers 4.0", [](Json& j) { j["max_workers"] = 4.0; },
       "invalid type: floating point `4.0`, expected u32"},
      {"max_workers -1", [](Json& j) { j["max_workers"] = -1; },
       "invalid value: integer `-1`, expected u32"},
      {"max_workers 4294967296", [](Json& j) { j["max_workers"] = 4294967296u; },
       "invalid value: integer `4294967296`, expected u32"},
      {"max_workers 4294967295", [](Json& j) { j["max_workers"] = 4294967295u; }, ""},
      {"debounce as text", [](Json& j) { j["debounce_ms"] = "2000"; },
       "invalid type: string \"2000\", expected u32"},
      {"start_with_os 1", [](Json& j) { j["start_with_os"] = 1; },
       "invalid type: integer `1`, expected a boolean"},
      {"id above i64", [](Json& j) { j["telegram_allowed_ids"] = Json::parse("[9223372036854775808]"); },
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"id with fraction", [](Json& j) { j["telegram_allowed_ids"] = Json::parse("[7, 1.5]"); },
       "invalid type: floating point `1.5`, expected i64"},
      {"ids as text", [](Json& j) { j["telegram_allowed_ids"] = "1,2"; },
       "invalid type: string \"1,2\", expected a sequence"},
      {"not a record", [](Json& j) { j = "settings"; },
       "invalid type: string \"settings\", expected struct AppSettings"},
  };
  for (const auto& c : cases) {
    // Parsed anew for each case, so an edit cannot leak into the next one.
    Json j = Json::parse(kSettingsText);
    c.edit(j);
    auto r = app_settings_from_value(j);
    EXPECT_EQ(r ? "" : r.error(), c.error) << c.label;
  }
  auto ids = app_settings_from_value(Json::parse(kSettingsText));
  ASSERT_TRUE(ids);
  EXPECT_EQ(ids->telegram_allowed_ids, (std::vector<std::int64_t>{-100, 7}));
}

TEST(AppSettingsRecord, PositionalForm) {
  const Json object = Json::parse(kSettingsText);
  Json fields = Json::array();
  // This list fixes the positional order. Json does not keep the order of the text, so iterating
  // over the object would put the fields in the wrong places.
  for (const char* key : {"max_workers", "debounce_ms", "bandwidth_limit_kbps", "start_with_os",
                          "language", "notification_level", "ai_require_confirmation",
                          "ai_enabled", "wizard_completed", "config_backup_enabled",
                          "telegram_bot_token", "telegram_allowed_ids"})
    fields.push_back(object[key]);
  auto r = app_settings_from_value(fields);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(serialize_app_settings(*r), kSettingsText);

  Json shorter = fields;
  // Index 11 is the last of the twelve fields. An array has to be complete, so even the id list at
  // its end cannot be left out.
  shorter.erase(11);
  EXPECT_EQ(app_settings_from_value(shorter).error(),
            "invalid length 11, expected struct AppSettings with 12 elements");
  Json longer = fields;
  // The surplus element is refused for its position, whatever its value: twelve fields plus one
  // give length 13.
  longer.push_back(true);
  EXPECT_EQ(app_settings_from_value(longer).error(),
            "invalid length 13, expected fewer elements in array");
}

TEST(AppStatusRecord, AllSyncedOnlyWithoutRunningOrQueuedTasks) {
  struct Row {
    std::uint32_t active, queued;
    bool all_synced;
  };
  // Either count above zero clears all_synced. The calls below pass five recent errors, so the 0/0
  // row also shows that errors alone do not clear it.
  for (const Row& row : {Row{0, 0, true}, Row{1, 0, false}, Row{0, 3, false}, Row{2, 2, false}}) {
    EXPECT_EQ(make_app_status(row.active, row.queued, 5, false, true).all_synced, row.all_synced)
        << row.active << "/" << row.queued;
  }
  // The arguments are active, queued, recent errors, paused and online. The two flags differ so
  // that a swap would change the text.
  EXPECT_EQ(serialize_app_status(make_app_status(1, 0, 2, true, false)),
            R"({"all_synced":false,"active_tasks":1,"queued_tasks":0,"recent_errors":2,)"
            R"("paused":true,"online":false})");
}

TEST(TransferEntryRecord, TextAndValueWriters) {
  // The size is the largest u64, and an absent error must be written as null instead of dropping
  // its key.
  TransferEntry ok{"a.txt", "/home/ana/a.txt", "gdrive", "completed", "2024-05-01 10:00:00",
                   18446744073709551615u, std::nullopt};
  TransferEntry failed{"b\n.txt", "C:\\b", "pool", "failed", "t", 0, "sin conexión"};
  const std::string ok_text =
      R"({"filename":"a.txt","local_path":"/home/ana/a.txt","target_name":"gdrive",)"
      R"("status":"completed","timestamp":"2024-05-01 10:00:00",)"
      R"("size_bytes":18446744073709551615,"error_message":null})";
  EXPECT_EQ(serialize_transfer_entry(ok), ok_text);
  EXPECT_EQ(serialize_transfer_entries({}), "[]");
  EXPECT_EQ(serialize_transfer_entries({ok, failed}),
            "[" + ok_text +
                R"(,{"filename":"b\n.txt","local_path":"C:\\b","target_name":"pool",)"
                R"("status":"failed","timestamp":"t","size_bytes":0,"error_message":"sin conexión"}])");

  const Json value = transfer_entry_to_value(ok);
  EXPECT_TRUE(value.at("error_message").is_null());
  // 18446744073709551615 does not fit a signed 64-bit integer and would lose digits as a double,
  // so the number has to be stored as unsigned.
  EXPECT_TRUE(value.at("size_bytes").is_number_unsigned());
  EXPECT_EQ(write_compact_value(value),
            R"({"error_message":null,"filename":"a.txt","local_path":"/home/ana/a.txt",)"
            R"("size_bytes":18446744073709551615,"status":"completed","target_name":"gdrive",)"
            R"("timestamp":"2024-05-01 10:00:00"})");
  const Json list = transfer_entries_to_value({ok, failed});
  // These two are assertions because list[1] below is valid only for an array with at least two
  // elements.
  ASSERT_TRUE(list.is_array());
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].at("error_message"), "sin conexión");
  EXPECT_EQ(transfer_entries_to_value({}), Json::array());
}

TEST(PoolAndAccountRecords, Writers) {
  JbodInfo empty{"jbod_1", "Vacío", {}, 0, 0};
  EXPECT_EQ(serialize_jbod_info(empty),
            R"({"id":"jbod_1","name":"Vacío","members":[],"total_bytes":0,"used_bytes":0})");
  // Covers both forms of the optional server: the first member has none and writes null, the
  // second writes an object in which ServerPathStart::Home becomes "home". The differing amounts
  // of 10 and 100 make an exchange of used and total visible.
  JbodInfo pool{
      "jbod_2",
      "P",
      {{"g1", "drive", "Mi Drive", 0, 10, 100, std::nullopt},
       {"casa", "alias", "casa", 1, 0, 0, MemberServer{"sftp", "nas", ServerPathStart::Home}}},
      100,
      10};
  // The pool gives total before used, its members used before total.
  EXPECT_EQ(serialize_jbod_infos({pool}),
            R"([{"id":"jbod_2","name":"P","members":[{"remote_name":"g1","provider":"drive",)"
            R"("display_name":"Mi Drive","fill_order":0,"used_bytes":10,"total_bytes":100,)"
            R"("server":null},{"remote_name":"casa","provider":"alias","display_name":"casa",)"
            R"("fill_order":1,"used_bytes":0,"total_bytes":0,)"
            R"("server":{"type":"sftp","remote":"nas","start":"home"}}],)"
            R"("total_bytes":100,"used_bytes":10}])");
  EXPECT_EQ(serialize_jbod_infos({}), "[]");

  // Together the two accounts give both states of the three flags and of the optional jbod_id,
  // which is null for an account outside a pool.
  CloudAccountInfo loose{"d1", "dropbox", "Caja", 1, 2, true, false, std::nullopt, false};
  CloudAccountInfo pooled{"g1", "drive", "G", 0, 0, false, true, "jbod_2", true};
  EXPECT_EQ(serialize_cloud_accounts({loose, pooled}),
            R"([{"remote_name":"d1","provider":"dropbox","display_name":"Caja","used_bytes":1,)"
            R"("total_bytes":2,"connected":true,"enabled":false,"jbod_id":null,)"
            R"("space_unsupported":false},)"
            R"({"remote_name":"g1","provider":"drive","display_name":"G","used_bytes":0,)"
            R"("total_bytes":0,"connected":false,"enabled":true,"jbod_id":"jbod_2",)"
            R"("space_unsupported":true}])");
  EXPECT_EQ(serialize_cloud_accounts({}), "[]");

  // An empty label is written as it is, not replaced by the id.
  EXPECT_EQ(serialize_model_options({{"gpt-4o-mini", "GPT-4o mini"}, {"x", ""}}),
            R"([{"id":"gpt-4o-mini","label":"GPT-4o mini"},{"id":"x","label":""}])");
  EXPECT_EQ(serialize_model_options({}), "[]");
}

}  // namespace
}  // namespace vk
