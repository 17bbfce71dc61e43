#include "records/translation_records.h"

#include <gtest/gtest.h>

#include "records/reading_cases.h"

namespace vk {
namespace {

using reading_test::expect_reading;
using reading_test::ReadCase;

Json meta_value() {
  return Json::parse(
      R"({"auto_generated":true,"generated_at":"2024-05-01T10:00:00Z","model_used":"qwen3-4b",)"
      R"("source_language":"en","key_count":950,"completion_rate":0.95,"chunks_total":10,"chunks_successful":10})");
}

struct Edit {
  const char* label;
  void (*apply)(Json&);
  const char* error;  // "" = reads
};

TEST(TranslationRecords, Meta) {
  const Edit edits[] = {
      {"as written", [](Json&) {}, ""},
      {"no chunks_successful", [](Json& j) { j.erase("chunks_successful"); },
       "missing field `chunks_successful`"},
      {"first missing named",
       [](Json& j) {
         j.erase("chunks_total");
         j.erase("model_used");
       },
       "missing field `model_used`"},
      {"key_count -1", [](Json& j) { j["key_count"] = -1; },
       "invalid value: integer `-1`, expected u64"},
      {"key_count 12.5", [](Json& j) { j["key_count"] = 12.5; },
       "invalid type: floating point `12.5`, expected u64"},
      {"key_count 5.0", [](Json& j) { j["key_count"] = 5.0; },
       "invalid type: floating point `5.0`, expected u64"},
      {"completion_rate text", [](Json& j) { j["completion_rate"] = "1"; },
       "invalid type: string \"1\", expected f32"},
      {"completion_rate null", [](Json& j) { j["completion_rate"] = nullptr; },
       "invalid type: null, expected f32"},
      {"auto_generated 1", [](Json& j) { j["auto_generated"] = 1; },
       "invalid type: integer `1`, expected a boolean"},
      {"model_used null", [](Json& j) { j["model_used"] = nullptr; },
       "invalid type: null, expected a string"},
      {"extra note", [](Json& j) { j["note"] = Json::parse(R"([{"a":[null]},"x"])"); }, ""},
      {"as array of eight",
       [](Json& j) {
         Json a = Json::array();
         for (auto k : {"auto_generated", "generated_at", "model_used", "source_language",
                        "key_count", "completion_rate", "chunks_total", "chunks_successful"})
           a.push_back(j[k]);
         j = a;
       },
       ""},
      {"as array of seven", [](Json& j) { j = Json::parse(R"([true,"g","m","en",1,1,1])"); },
       "invalid length 7, expected struct TranslationMeta with 8 elements"},
      {"as array of nine", [](Json& j) { j = Json::parse(R"([true,"g","m","en",1,1,1,1,1])"); },
       "invalid length 9, expected fewer elements in array"},
      {"as text", [](Json& j) { j = "meta"; },
       "invalid type: string \"meta\", expected struct TranslationMeta"},
  };
  for (const auto& e : edits) {
    Json j = meta_value();
    e.apply(j);
    auto r = translation_meta_from_value(j);
    EXPECT_EQ(r ? "" : r.error(), e.error) << e.label;
  }

  auto m = translation_meta_from_value(meta_value());
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->auto_generated);
  EXPECT_EQ(m->model_used, "qwen3-4b");
  EXPECT_EQ(m->key_count, 950u);
  EXPECT_EQ(m->completion_rate, 0.95f);  // narrowed to 32 bits
  EXPECT_EQ(m->chunks_successful, 10u);
  Json one = meta_value();
  one["completion_rate"] = 1;
  one["key_count"] = 18446744073709551615u;
  auto whole = translation_meta_from_value(one);
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_EQ(whole->completion_rate, 1.0f);
  EXPECT_EQ(whole->key_count, 18446744073709551615u);
}

TEST(TranslationRecords, OrganizePlan) {
  const ReadCase cases[] = {
      {"empty", "{}", ""},
      {"empty list", R"({"/a":[]})", ""},
      {"confidence null", R"({"/a":[["/in/x","x",0.5]],"/b":[["/in/y","y",null]]})",
       "invalid type: null, expected f64 at line 1 column 49"},
      {"confidence text", R"({"/a":[["/in/x","x","0.5"]]})",
       "invalid type: string \"0.5\", expected f64 at line 1 column 25"},
      {"entry of two", R"({"/a":[["/in/x","x"]]})",
       "invalid length 2, expected a tuple of size 3 at line 1 column 19"},
      {"entry of four", R"({"/a":[["/in/x","x",1,2]]})", "trailing characters at line 1 column 23"},
      {"entry as object", R"({"/a":[{"path":"/in/x","name":"x","confidence":1}]})",
       "invalid type: map, expected a tuple of size 3 at line 1 column 7"},
      {"list as object", R"({"/a":{}})",
       "invalid type: map, expected a sequence at line 1 column 6"},
      {"path not text", R"({"/a":[[1,"x",1]]})",
       "invalid type: integer `1`, expected a string at line 1 column 9"},
      {"plan as list", "[]", "invalid type: sequence, expected a map at line 1 column 0"},
      {"text after", "{} x", "trailing characters at line 1 column 4"},
  };
  expect_reading(cases, parse_organize_plan);

  auto plan = parse_organize_plan(
      R"( {"C:\\Fotos":[["C:\\inbox\\a.jpg","a.jpg",1],["C:\\inbox\\b.jpg","b.jpg",0.25]],)"
      R"("/docs":[["/in/old","old",0.1]],"/docs":[["/in/new","new",9e-1]]} )");
  ASSERT_TRUE(plan) << plan.error();
  ASSERT_EQ(plan->size(), 2u);
  const auto& fotos = plan->at("C:\\Fotos");
  ASSERT_EQ(fotos.size(), 2u);
  EXPECT_EQ(fotos[0].path, "C:\\inbox\\a.jpg");
  EXPECT_EQ(fotos[0].name, "a.jpg");
  EXPECT_EQ(fotos[0].confidence, 1.0);
  EXPECT_EQ(fotos[1].confidence, 0.25);
  const auto& docs = plan->at("/docs");  // the later list of a repeated destination
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docs[0].name, "new");
  EXPECT_EQ(docs[0].confidence, 0.9);

  const std::string text = write_compact(*plan);
  EXPECT_EQ(text,
            R"({"/docs":[["/in/new","new",0.9]],"C:\\Fotos":[["C:\\inbox\\a.jpg","a.jpg",1.0],)"
            R"(["C:\\inbox\\b.jpg","b.jpg",0.25]]})");
  auto back = parse_organize_plan(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(write_compact(*back), text);
}

TEST(TranslationRecords, CallbackActionNames) {
  const struct {
    const char* text;
    long index;  // -1 = fails
    const char* error;
  } cases[] = {
      {R"("Close")", 0, ""},
      {R"("SelectRoot")", 21, ""},
      {R"( "OrganizeBatch" )", 20, ""},
      {R"("Cl\u006fse")", 0, ""},
      {R"("close")", -1,
       "unknown variant `close`, expected one of `Close`, `NavEnterDir`, `NavUp`, "
       "`SetPage`, `ToggleSelect`, `ClearSelection`, `ShowActions`, `ActionSendToPhone`, "
       "`ActionDelete`, `ActionConfirmDelete`, `ToggleSetting`, `AdjustSetting`, `SetSetting`, "
       "`CycleBandwidth`, `ConfirmPendingAction`, `CancelPendingAction`, `ClassifyFile`, "
       "`ConfirmClassify`, `CancelClassify`, `OpenInExplorer`, `OrganizeBatch`, `SelectRoot` "
       "at line 1 column 7"},
      {"5", -1, "invalid type: integer `5`, expected variant identifier at line 1 column 1"},
      {"", -1, "EOF while parsing a value at line 1 column 0"},
      {"  ", -1, "EOF while parsing a value at line 1 column 2"},
      {"cancel", -1, "expected value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    auto r = parse_callback_action_name(c.text);
    if (c.index < 0) {
      EXPECT_EQ(r ? "" : r.error(), c.error) << c.text;
    } else {
      ASSERT_TRUE(r) << c.text << ": " << r.error();
      EXPECT_EQ(*r, static_cast<std::size_t>(c.index)) << c.text;
    }
  }
  auto blank = parse_callback_action_name(R"("Close ")");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().rfind("unknown variant `Close `, expected one of `Close`,", 0), 0u);
  for (std::size_t i = 0; i < callback_action_names.size(); ++i)
    EXPECT_EQ(parse_callback_action_name("\"" + std::string(callback_action_names[i]) + "\""), i);
}

}  // namespace
}  // namespace vk
