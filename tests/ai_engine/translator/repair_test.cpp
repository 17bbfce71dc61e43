/*
 * Checks the repair of a locale: finding the English keys its content lacks, asking the provider
 * for them one text at a time, and writing the completed file. The tests put a partial file in the
 * i18n folder, script the fake provider's answers, run the repair, and then compare the result,
 * the requests and the file on disk. A key that fails is recorded and the run goes on, so a repair
 * can return a result and still have `success` false. Errors in the content itself end the run
 * before the provider is asked.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "ai_engine/translator/fake_translator.h"
#include "ai_engine/translator/locale_fixture.h"

namespace vk {
namespace {

using testing_support::FakeTranslator;
using testing_support::prefixed_answer;
using testing_support::prompt_payload;

// With twenty keys, one key is worth 5 %, so the success threshold of 95 % falls exactly on 19
// keys. GoogleTest builds a new fixture object for each test, so scripted answers and recorded
// requests do not carry over.
class RepairLocale : public testing_support::LocaleFixture {
 protected:
  // Twenty English keys: s.k00 ... s.k19.
  static Json english() {
    Json out = Json::object();
    // The numbers are padded to two digits so that byte order equals number order; without that,
    // k10 would sort before k2 and the expected lists of failed keys would be harder to follow.
    for (int i = 0; i < 20; ++i) out["s"][fmt::format("k{:02}", i)] = fmt::format("Text {}", i);
    return out;
  }
  // A file holding the first `present` keys.
  void put_partial(const std::string& code, int present, const std::string& extra = "") {
    Json file = Json::object();
    for (int i = 0; i < present; ++i) file["s"][fmt::format("k{:02}", i)] = fmt::format("Texte {}", i);
    std::string text = file.dump();
    // Splices `extra` in before the closing brace, turning {"s":{...}} into
    // {"s":{...},"legacy":{...}}. It must hold members without outer braces, and `present` must be
    // at least 1, or the comma would follow the opening brace and break the JSON.
    if (!extra.empty()) text.insert(text.size() - 1, "," + extra);
    put(code, text);
  }
  // Parses the raw file instead of calling read_translation_file, which drops empty texts and
  // would hide one left on disk.
  Json written(const std::string& code) { return Json::parse(slurp(i18n_ / (code + ".json"))); }

  const Json source = english();
  FakeTranslator fake;
};

TEST_F(RepairLocale, NothingMissingWritesNothing) {
  put_partial("fr", 20);
  const std::string before = slurp(i18n_ / "fr.json");
  auto result = repair_locale(source, fake.ai(), "fr");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "No hay claves faltantes para reparar");
  // The bytes are unchanged, so a repair with nothing to do does not add or refresh "_meta"
  // either.
  EXPECT_EQ(slurp(i18n_ / "fr.json"), before);
  EXPECT_TRUE(fake.requests.empty());
}

TEST_F(RepairLocale, RepairsTheMissingKeysAndRecordsTheFailures) {
  // Ten present, ten missing, of which k12 and k17 cannot be translated.
  put_partial("de", 10, R"("legacy":{"old":"Alt"})");
  fake.answer = [](std::string_view prompt) -> Result<std::string> {
    const std::string text = prompt_payload(prompt);
    if (text == "Text 12" || text == "Text 17") return fail("AI_PROVIDER_RATE_LIMITED");
    return prefixed_answer(prompt);
  };
  auto result = repair_locale(source, fake.ai(), "de");
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->lang_code, "de");
  EXPECT_EQ(result->lang_name, "de");
  // One request for each of the ten missing keys, k10 to k19: the two that fail are not asked
  // again.
  EXPECT_EQ(fake.requests.size(), 10u);
  // The repair uses the code itself as the language's name, so the prompt says "de" rather than
  // "German".
  EXPECT_NE(fake.requests[0].prompt.find("single UI string to de."), std::string::npos);
  EXPECT_EQ(result->total_keys, 20u);
  // Counts the filled keys of the whole locale, not just this run's work: 10 already present plus
  // 8 repaired.
  EXPECT_EQ(result->translated_keys, 18u);
  EXPECT_EQ(result->failed_keys, (std::vector<std::string>{"s.k12", "s.k17"}));
  EXPECT_EQ(result->warnings, (std::vector<std::string>{"Repair falló para s.k12: AI_PROVIDER_RATE_LIMITED",
                                                        "Repair falló para s.k17: AI_PROVIDER_RATE_LIMITED"}));
  EXPECT_TRUE(result->chunks.empty());
  EXPECT_FALSE(result->success) << "18 of 20 is 90 %";
  ASSERT_TRUE(result->output_path);
  EXPECT_EQ(*result->output_path, (i18n_ / "de.json").string());

  const Json file = written("de");
  EXPECT_EQ(file["s"]["k03"], "Texte 3");
  EXPECT_EQ(file["s"]["k13"], "T:Text 13");
  EXPECT_FALSE(file["s"].contains("k12"));
  EXPECT_EQ(file["legacy"]["old"], "Alt") << "keys the English lacks stay";
  EXPECT_EQ(file["_meta"]["key_count"], 18);
  // The rate is a float widened to a double when stored. 0.9f widened is not equal to the double
  // 0.9, so the expected value has to take the same route.
  EXPECT_EQ(file["_meta"]["completion_rate"].get<double>(), static_cast<double>(0.9f));
  EXPECT_EQ(file["_meta"]["chunks_total"], 0);
}

TEST_F(RepairLocale, TheThresholdIsComparedInSinglePrecision) {
  // 19 of 20 is exactly the threshold; 18 of 20 is below it (above case).
  put_partial("it", 19);
  // 19 / 20 as a float equals 0.95f. That float is about 0.94999999, so comparing it with the
  // double 0.95 would put this run below the threshold.
  auto result = repair_locale(source, fake.ai(), "it");
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(result->success);
  fake.answer = [](std::string_view) -> Result<std::string> { return fail("down"); };
  // Overwrites the file completed by the first repair; otherwise there would be nothing missing
  // for the second one.
  put_partial("it", 18);
  // 18 of 20 kept, two failing: written all the same.
  result = repair_locale(source, fake.ai(), "it");
  ASSERT_TRUE(result) << result.error();
  EXPECT_FALSE(result->success);
  EXPECT_EQ(result->translated_keys, 18u);
  EXPECT_TRUE(result->output_path);
  EXPECT_EQ(written("it")["_meta"]["key_count"], 18);
}

TEST_F(RepairLocale, AnEmptyTextIsRepairedAndNeverSurvives) {
  Json file = Json::object();
  for (int i = 0; i < 20; ++i) file["s"][fmt::format("k{:02}", i)] = fmt::format("Texte {}", i);
  // Both keys exist in the file but hold no text, so they are treated as missing and sent to the
  // provider.
  file["s"]["k04"] = "";
  file["s"]["k05"] = "";
  put("pt", file.dump());
  fake.answer = [](std::string_view prompt) -> Result<std::string> {
    if (prompt_payload(prompt) == "Text 5") return fail("down");
    return prefixed_answer(prompt);
  };
  auto result = repair_locale(source, fake.ai(), "pt");
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->failed_keys, std::vector<std::string>{"s.k05"});
  const Json out = written("pt");
  EXPECT_EQ(out["s"]["k04"], "T:Text 4");
  EXPECT_FALSE(out["s"].contains("k05")) << "the empty entry is dropped even though its repair failed";
}

// A repair translates key by key and has no chunks, so the old 11 of 12 would describe another
// run. The rest is renewed too: the key count goes from 15 to 20 and the rate from 0.75 to 20 / 20
// = 1.0.
TEST_F(RepairLocale, AChunkedRunsMetaLosesItsChunkCounts) {
  put_partial("nl", 15, R"("_meta":{"auto_generated":true,"chunks_successful":11,"chunks_total":12,)"
                        R"("completion_rate":0.75,"generated_at":"2025-03-01T09:30:12+00:00",)"
                        R"("key_count":15,"model_used":"local:Qwen3-4B-Q4_K_M","source_language":"en"})");
  auto result = repair_locale(source, fake.ai(), "nl");
  ASSERT_TRUE(result) << result.error();
  ASSERT_TRUE(result->meta);
  EXPECT_EQ(result->meta->chunks_total, 0u);
  EXPECT_EQ(result->meta->chunks_successful, 0u);
  EXPECT_EQ(result->meta->key_count, 20u);
  EXPECT_EQ(result->meta->model_used, "openai:gpt-test");
  const Json meta = written("nl")["_meta"];
  EXPECT_EQ(meta["chunks_total"], 0);
  EXPECT_EQ(meta["key_count"], 20);
  EXPECT_EQ(meta["completion_rate"], 1.0);
  EXPECT_NE(meta["generated_at"], "2025-03-01T09:30:12+00:00");
}

// Keys cannot be stored in an array, so each of the twenty fails even though the provider answers.
// The call still returns a result, and the array is written back with its content unchanged and no
// "_meta".
TEST_F(RepairLocale, AContentThatIsNoObjectGetsNoMetaAndNoCredit) {
  put("ru", "[1, 2]");
  auto result = repair_locale(source, fake.ai(), "ru");
  ASSERT_TRUE(result) << result.error();
  EXPECT_FALSE(result->meta);
  EXPECT_EQ(result->translated_keys, 0u) << "nothing could be stored";
  EXPECT_EQ(result->failed_keys.size(), 20u);
  EXPECT_FALSE(result->success);
  EXPECT_EQ(written("ru"), Json::parse("[1,2]"));
  EXPECT_NE(write_compact(*result).find(R"("meta":null)"), std::string::npos);

  // A text where the path needs an object cannot take the key either.
  put("ru", R"({"s":"flat"})");
  result = repair_locale(source, fake.ai(), "ru");
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->translated_keys, 0u);
  // The answer came but "s" is a text, which is not replaced to make room for the key. The warning
  // gives the storing error where a provider error would otherwise stand.
  EXPECT_EQ(result->warnings.at(0),
            "Repair falló para s.k00: Valor no guardado: s.k00 (el contenido no admite esa ruta)");
}

TEST_F(RepairLocale, ErrorsOfTheContent) {
  // "xx" has an acceptable form but neither a file nor a built-in text, so the error is the one
  // for unknown built-in languages.
  EXPECT_EQ(repair_locale(source, fake.ai(), "xx").error(), "No hay JSON embebido para el idioma: xx");
  EXPECT_FALSE(repair_locale(source, fake.ai(), "../fr"));
  EXPECT_FALSE(std::filesystem::exists(data_ / "fr.json"));
  put("fr", "{broken");
  // A broken file is an error of its own; the built-in French text is not used in its place, as
  // that would overwrite the user's file.
  EXPECT_TRUE(repair_locale(source, fake.ai(), "fr").error().starts_with("JSON inválido en "));
  EXPECT_TRUE(fake.requests.empty());
}

// Without a file the repair starts from the built-in French text and fills the gaps against the
// built-in English. Writing the result turns the row, index 2 in the table, into a downloaded and
// complete one.
TEST_F(RepairLocale, ABuiltInLanguageWithoutAFileGainsOne) {
  auto result = repair_translation(fake.ai(), "fr");
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->lang_name, "fr");
  EXPECT_TRUE(result->chunks.empty());
  EXPECT_TRUE(result->failed_keys.empty());
  EXPECT_TRUE(result->success);
  EXPECT_TRUE(std::filesystem::exists(i18n_ / "fr.json"));
  auto rows = list_language_status("fr");
  EXPECT_TRUE(rows.at(2).downloaded);
  EXPECT_FALSE(rows.at(2).incomplete);
  // Again: the file is complete now.
  EXPECT_EQ(repair_translation(fake.ai(), "fr").error(), "No hay claves faltantes para reparar");
}

}  // namespace
}  // namespace vk
