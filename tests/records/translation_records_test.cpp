/*
 * Checks the records of translation runs, the plan for sorting files into folders, and the lookup
 * of callback action names. Metadata and plans are written and read back, whereas language status,
 * chunks and results are only written, so their tests compare text. Compact text follows the
 * declared field order; the generic value of the metadata sorts its keys. The plan and the action
 * names are read from text, and their errors therefore carry a line and column, which errors from
 * a value lack.
 */
#include "records/translation_records.h"

#include <gtest/gtest.h>

#include <limits>

#include "records/reading_cases.h"

namespace vk {
namespace {

using reading_test::expect_reading;
using reading_test::ReadCase;

// Returns a new value each time, so that every edit below starts from a complete record.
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
  // No field of the metadata is optional: absence and null are refused, while unknown keys are
  // skipped. Counts must be integers, so even 5.0 fails for key_count. The array form needs
  // exactly eight elements.
  const Edit edits[] = {
      {"as written", [](Json&) {}, ""},
      {"no chunks_successful", [](Json& j) { j.erase("chunks_successful"); },
       "missing field `chunks_successful`"},
      {"first missing named",
       [](Json& j) {
         // The fields are removed in the opposite of their declared order, yet the error names
         // model_used. The reader reports by declaration and not by what happened first.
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
         // The array is built on the side because the loop still reads from j, which is replaced
         // only at the end.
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
  // The expected value has to be 0.95f. The double 0.95 is a different number, and comparing with
  // it would fail.
  EXPECT_EQ(m->completion_rate, 0.95f);  // narrowed to 32 bits
  EXPECT_EQ(m->chunks_successful, 10u);
  // An integer is accepted where a floating point number is expected and becomes 1.0f, though the
  // reverse is refused in the table above. The count is the u64 limit and must arrive unrounded.
  Json one = meta_value();
  one["completion_rate"] = 1;
  one["key_count"] = 18446744073709551615u;
  auto whole = translation_meta_from_value(one);
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_EQ(whole->completion_rate, 1.0f);
  EXPECT_EQ(whole->key_count, 18446744073709551615u);
}

// Only the rate is a parameter, because its written form depends on the value: a fraction, a whole
// number or NaN.
TranslationMeta sample_meta(float rate) {
  TranslationMeta m;
  m.auto_generated = true;
  m.generated_at = "2026-01-02T03:04:05.120+00:00";
  m.model_used = "local:Qwen3-4B-Q4_K_M";
  m.source_language = "en";
  m.key_count = 377;
  m.completion_rate = rate;
  m.chunks_total = 4;
  m.chunks_successful = 3;
  return m;
}

TEST(TranslationRecords, MetaWrittenFormsAndReadBack) {
  const TranslationMeta m = sample_meta(0.95f);
  // The rate prints as 0.95, the shortest decimal that gives back the same 32-bit number.
  EXPECT_EQ(write_compact(m),
            R"({"auto_generated":true,"generated_at":"2026-01-02T03:04:05.120+00:00",)"
            R"("model_used":"local:Qwen3-4B-Q4_K_M","source_language":"en","key_count":377,)"
            R"("completion_rate":0.95,"chunks_total":4,"chunks_successful":3})");
  // In a file the record is a generic object: byte-ordered keys, the rate
  // widened to 64 bits.
  const Json value = to_value(m);
  // Widening exposes the error of the 32-bit number, so 0.95 appears as 0.949999988079071. Code
  // that compares the two written forms must expect this difference as well as the other key
  // order.
  EXPECT_EQ(write_compact_value(value),
            R"({"auto_generated":true,"chunks_successful":3,"chunks_total":4,)"
            R"("completion_rate":0.949999988079071,"generated_at":"2026-01-02T03:04:05.120+00:00",)"
            R"("key_count":377,"model_used":"local:Qwen3-4B-Q4_K_M","source_language":"en"})");
  // Narrowing 0.949999988079071 to 32 bits lands on 0.95f again, so nothing is lost on the way
  // through a file and the compact text comes out the same.
  auto back = translation_meta_from_value(Json::parse(write_compact_value(value)));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->completion_rate, 0.95f);
  EXPECT_EQ(write_compact(*back), write_compact(m));

  // A whole rate keeps its decimal part and is written as 1.0, so it stays recognisable as a
  // floating point number.
  EXPECT_NE(write_compact(sample_meta(1.0f)).find(R"("completion_rate":1.0,)"), std::string::npos);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // JSON has no NaN, so both forms write null in its place.
  EXPECT_NE(write_compact(sample_meta(nan)).find(R"("completion_rate":null,)"), std::string::npos);
  EXPECT_TRUE(to_value(sample_meta(nan))["completion_rate"].is_null());
}

TEST(TranslationRecords, LanguageStatusForm) {
  // Fields left alone here show their defaults: downloaded and is_default are false and meta is
  // empty. All keys are written even so, with null for the missing meta.
  LanguageStatus s;
  s.code = "fr";
  s.name = "French";
  s.native_name = "Français";
  s.available = true;
  s.embedded = true;
  s.incomplete = true;
  s.missing_keys = {"a.b", "c"};
  EXPECT_EQ(write_compact(s),
            R"({"code":"fr","name":"French","native_name":"Français","available":true,)"
            R"("embedded":true,"downloaded":false,"is_default":false,"meta":null,)"
            R"("incomplete":true,"missing_keys":["a.b","c"]})");
  // Once set, the metadata is nested as an object in the place where null stood.
  s.meta = sample_meta(0.5f);
  EXPECT_NE(write_compact(s).find(R"("meta":{"auto_generated":true,)"), std::string::npos);
}

TEST(TranslationRecords, ChunkAndResultForms) {
  ChunkStatus chunk;
  chunk.chunk_id = 2;
  chunk.section_name = "settings";
  chunk.key_count = 120;
  // The state is written by its name and not by its number, so renaming a state changes the
  // written format.
  chunk.status = ChunkState::InProgress;
  chunk.retries = 1;
  EXPECT_EQ(write_compact(chunk),
            R"({"chunk_id":2,"section_name":"settings","key_count":120,"status":"InProgress",)"
            R"("retries":1,"error_message":null})");
  // The three states not covered by the full text above. A new state needs a row here to have its
  // name checked.
  const std::pair<ChunkState, const char*> states[] = {{ChunkState::Pending, "Pending"},
                                                       {ChunkState::Completed, "Completed"},
                                                       {ChunkState::Failed, "Failed"}};
  for (const auto& [state, text] : states) {
    chunk.status = state;
    chunk.error_message = "boom";
    // The pattern includes the closing quote and comma, so a longer name that merely starts the
    // same way would not match.
    EXPECT_NE(write_compact(chunk).find(std::string(R"("status":")") + text + R"(",)"), std::string::npos);
    EXPECT_NE(write_compact(chunk).find(R"("error_message":"boom")"), std::string::npos);
  }

  // Only the plain fields and lists are set at first, to pin what an unfinished result looks like:
  // chunks is an empty list, success is false, and output_path and meta are null.
  TranslationResult r;
  r.lang_code = "ko";
  r.lang_name = "Korean";
  r.total_keys = 397;
  r.translated_keys = 390;
  r.failed_keys = {"nav.rules"};
  r.warnings = {"w1", "w2"};
  EXPECT_EQ(write_compact(r),
            R"({"lang_code":"ko","lang_name":"Korean","total_keys":397,"translated_keys":390,)"
            R"("failed_keys":["nav.rules"],"chunks":[],"success":false,"output_path":null,)"
            R"("warnings":["w1","w2"],"meta":null})");
  // The chunk still has its last loop values, state Failed and an error message, but only the
  // start of its text is looked for.
  r.chunks = {chunk};
  r.output_path = "/d/i18n/ko.json";
  r.success = true;
  const std::string full = write_compact(r);
  EXPECT_NE(full.find(R"("chunks":[{"chunk_id":2,)"), std::string::npos);
  EXPECT_NE(full.find(R"("success":true,"output_path":"/d/i18n/ko.json",)"), std::string::npos);
}

TEST(TranslationRecords, OrganizePlan) {
  // A plan maps a destination folder to entries of exactly three places: path, name and
  // confidence. An entry can't be an object, and the confidence can't be null or text. One bad
  // entry refuses the whole plan: in the first failing row the list for /a is fine, and the null
  // for /b in column 49 still ends the reading.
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

  // Three lists go in and two come out, because /docs appears twice. The confidences are written
  // as 1, 0.25 and 9e-1 to show that an integer and an exponent are both accepted for a 64-bit
  // floating point number.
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
  // One entry and not two: the later list replaced the earlier one and was not appended to it.
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docs[0].name, "new");
  EXPECT_EQ(docs[0].confidence, 0.9);

  const std::string text = write_compact(*plan);
  // Destinations are written in byte order and not in the order read: the slash (0x2F) sorts
  // before the letter C (0x43). The confidence read as 1 is now written as 1.0.
  EXPECT_EQ(text,
            R"({"/docs":[["/in/new","new",0.9]],"C:\\Fotos":[["C:\\inbox\\a.jpg","a.jpg",1.0],)"
            R"(["C:\\inbox\\b.jpg","b.jpg",0.25]]})");
  // Writing what was just read gives the same text, so the order and number forms settle after the
  // first pass.
  auto back = parse_organize_plan(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(write_compact(*back), text);
}

// The parser turns a JSON string into a position in callback_action_names. The numbers 0, 20 and
// 21 below are such positions, so inserting or moving a name shifts the ones behind it and changes
// the list in the error text too.
TEST(TranslationRecords, CallbackActionNames) {
  const struct {
    const char* text;
    // Signed so that -1 can mark a failing row; it is cast to size_t only after that case has been
    // ruled out.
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
      // This must stop the test on failure, since the next line takes the index out of the result.
      ASSERT_TRUE(r) << c.text << ": " << r.error();
      EXPECT_EQ(*r, static_cast<std::size_t>(c.index)) << c.text;
    }
  }
  // White space outside the quotes is skipped, as the OrganizeBatch row shows, but a blank inside
  // them belongs to the name and makes it unknown.
  auto blank = parse_callback_action_name(R"("Close ")");
  ASSERT_FALSE(blank);
  // Searching backwards from position 0 can match only at the very start, which makes this a
  // prefix test and saves repeating the full list of names.
  EXPECT_EQ(blank.error().rfind("unknown variant `Close `, expected one of `Close`,", 0), 0u);
  // Every name must give its own position. A name entered twice would be caught here, since one
  // text can't yield two indexes.
  for (std::size_t i = 0; i < callback_action_names.size(); ++i)
    EXPECT_EQ(parse_callback_action_name("\"" + std::string(callback_action_names[i]) + "\""), i);
}

}  // namespace
}  // namespace vk
