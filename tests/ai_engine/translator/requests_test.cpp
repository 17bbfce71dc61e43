/*
 * Pins down what the translator sends to the model and what it makes of the answers, down to exact
 * prompt bytes and Spanish error texts. Tests hand fake.ai() to the function under test, script
 * the reply through fake.answer and then read fake.requests, so the number of recorded requests
 * also shows how many attempts were spent. With no scripted answer the fake prefixes texts with
 * "T:". The pure helpers, which cut JSON out of prose, compare structure, walk paths and strip
 * quotes, are checked on tables of input and expected output.
 */
#include <gtest/gtest.h>

#include "ai_engine/translator/fake_translator.h"

namespace vk {
namespace {

using testing_support::FakeTranslator;

// The language name, section name and chunk are pasted in as given, so the JSON keeps its braces
// and its raw é. Any change of wording or line break in the prompt has to be repeated here.
TEST(ChunkPrompt, IsTheSeventeenLinesByteForByte) {
  const std::string expected =
      "<|im_start|>system\n"
      "/no_think\n"
      "You are a professional UI translator. Translate this JSON section to French.\n"
      "Section: app_assistant\n"
      "\n"
      "CRITICAL RULES:\n"
      "1. Translate ONLY string VALUES, keep ALL keys exactly as they are\n"
      "2. Keep placeholders like {{variable}} or {{count}} unchanged\n"
      "3. Keep HTML tags, markdown, and special chars (\\n, etc.) intact\n"
      "4. Output MUST be valid JSON only - no markdown blocks, no comments, no explanations\n"
      "5. Preserve exact JSON structure: same keys, same nesting depth\n"
      "6. Do NOT add any keys that don't exist in the input\n"
      "7. Do NOT wrap response in ```json or ```\n"
      "\n"
      "Example input: {\"greeting\": \"Hello {name}\"}\n"
      "Example output: {\"greeting\": \"Hola {name}\"}<|im_start|>user\n"
      "{\"app\":{\"t\":\"{n} é\"}}<|im_start|>assistant";
  EXPECT_EQ(chunk_prompt("French", "app_assistant", R"({"app":{"t":"{n} é"}})"), expected);
}

// Unlike a chunk, a single text travels as plain text: its quotes reach the model without JSON
// escaping.
TEST(KeyPrompt, IsTheSixLinesByteForByte) {
  EXPECT_EQ(key_prompt("German", "Hello {name} \"x\""),
            "<|im_start|>system\n"
            "/no_think\n"
            "You are a professional translator. Translate this single UI string to German.\n"
            "Keep placeholders like {{variable}} unchanged.\n"
            "Output ONLY the translated string, no quotes, no explanation.<|im_start|>user\n"
            "Hello {name} \"x\"<|im_start|>assistant");
}

TEST(TranslateChunk, SendsTheCompactChunkWithItsParameters) {
  FakeTranslator fake;
  // The input lists z before y, while the payload expected below has y first: object keys are
  // sorted on writing, so the prompt does not depend on the order in the source file.
  TranslationChunk chunk{"b", {"b.y", "b.z"}, Json::parse(R"({"b":{"z":"Z\n\"q\"","y":"ü"}})")};
  auto value = translate_chunk(fake.ai(), chunk, "Polish");
  ASSERT_TRUE(value) << value.error();
  EXPECT_EQ(*value, Json::parse(R"({"b":{"y":"T:ü","z":"T:Z\n\"q\""}})"));
  ASSERT_EQ(fake.requests.size(), 1u);
  EXPECT_EQ(testing_support::prompt_payload(fake.requests[0].prompt),
            R"({"b":{"y":"ü","z":"Z\n\"q\""}})");
  EXPECT_EQ(fake.requests[0].params.max_tokens, 2048u);
  // Exact comparison works because both sides are the float nearest 0.3. The double literal 0.3 is
  // a different number and would not match.
  EXPECT_EQ(fake.requests[0].params.temperature, 0.3f);
  EXPECT_EQ(fake.requests[0].params.top_p, 0.9f);
}

TEST(TranslateChunk, ReportsEngineAndParseErrors) {
  FakeTranslator fake;
  const TranslationChunk chunk{"a", {"a.x"}, Json::parse(R"({"a":{"x":"X"}})")};
  // An engine error comes back unchanged, without the JSON prefix, so callers can still match on
  // its code.
  fake.answer = [](std::string_view) -> Result<std::string> { return fail("AI_PROVIDER_RATE_LIMITED"); };
  EXPECT_EQ(translate_chunk(fake.ai(), chunk, "x").error(), "AI_PROVIDER_RATE_LIMITED");

  // With no braces to cut at, the whole sentence goes to the parser. Just the two ends of the
  // message are checked, since the middle is the parser's own wording.
  fake.answer = [](std::string_view) -> Result<std::string> { return std::string("Lo siento, no puedo."); };
  auto prose = translate_chunk(fake.ai(), chunk, "x");
  ASSERT_FALSE(prose);
  EXPECT_TRUE(prose.error().starts_with("JSON inválido de la IA: ")) << prose.error();
  EXPECT_TRUE(prose.error().ends_with(" (raw: Lo siento, no puedo.)")) << prose.error();

  // 99 ASCII bytes, then a two-byte character across the 100-byte cut.
  const std::string long_answer = std::string(99, 'x') + "é and more";
  fake.answer = [&](std::string_view) -> Result<std::string> { return long_answer; };
  auto cut = translate_chunk(fake.ai(), chunk, "x");
  ASSERT_FALSE(cut);
  // A cut at byte 100 would keep the first half of é. The quoted answer stops at 99 bytes instead,
  // so the message remains valid UTF-8.
  EXPECT_TRUE(cut.error().ends_with(" (raw: " + std::string(99, 'x') + ")")) << cut.error();
}

TEST(ExtractJsonText, StripsFencesAndProse) {
  // The results match a cut from the first { to the last }, which is why a } inside a string does
  // no harm. Where no such span exists, as in "} backwards {" or an array, the text is just
  // trimmed, and a no-break space counts as blank.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"```json\n{\"a\":\"b\"}\n```", "{\"a\":\"b\"}"},
      {"```\n{\"a\":1}\n```", "{\"a\":1}"},
      {"\u00a0 {\"a\":1}```", "{\"a\":1}"},
      {"Here it is: {\"a\":{\"b\":\"}\"}} Hope that helps!", "{\"a\":{\"b\":\"}\"}}"},
      {"no object here", "no object here"},
      {"} backwards {", "} backwards {"},
      {"  [1, 2]  ", "[1, 2]"},
  };
  for (const auto& [answer, expected] : cases) EXPECT_EQ(extract_json_text(answer), expected) << answer;
}

TEST(ValidateTranslatedChunk, NamesTheFirstFaultWithTheBareKey) {
  // Texts sit at two depths and count is a number. A value that is not a string in the source may
  // change type, so "three" passes for 3, but its key must still be there.
  const Json source = Json::parse(R"({"s":{"title":"T","n":{"deep":"D","other":"O"},"count":3}})");
  const std::vector<std::pair<const char*, std::string>> cases = {
      {R"({"s":{"title":"t","n":{"deep":"d","other":"o"},"count":3}})", ""},
      {R"({"s":{"title":"t","n":{"deep":"d","other":"o"},"count":"three"}})", ""},
      {R"({"s":{"title":"t","n":{"other":"o"},"count":3}})", "Key faltante: deep"},
      {R"({"s":{"title":"t","n":{"deep":"d","other":"o"},"count":3},"_meta":{}})",
       "Key extra inventada: _meta"},
      {R"({"s":{"title":5,"n":{"deep":"d","other":"o"},"count":3}})",
       "Key title: esperado string, got Number(5)"},
      {R"({"s":{"title":["a",1,null,true,{"k":"v\"w"}],"n":{"deep":"d","other":"o"},"count":3}})",
       R"(Key title: esperado string, got Array [String("a"), Number(1), Null, Bool(true), Object {"k": String("v\"w")}])"},
      {R"({"s":{"title":"t","n":"flat","count":3}})", "Root debe ser objeto"},
      {R"({"s":{"title":"t","n":{"deep":2.5,"other":"o"},"count":3}})",
       "Key deep: esperado string, got Number(2.5)"},
      {R"(["s"])", "Root debe ser objeto"},
  };
  // An empty expected text stands for success. A nested object replaced by a string gives the same
  // "Root" message as a wrong top level, because that message does not name the key.
  for (const auto& [translated, expected] : cases) {
    auto r = validate_translated_chunk(source, Json::parse(translated));
    EXPECT_EQ(r ? std::string() : r.error(), expected) << translated;
  }
}

TEST(ValueNotation, EscapesTexts) {
  // The parser first turns the escapes into a real backslash, newline and tab; the notation then
  // has to escape them again.
  EXPECT_EQ(value_notation(Json::parse(R"(["a\\b\n\t", false, {}, []])")),
            R"(Array [String("a\\b\n\t"), Bool(false), Object {}, Array []])");
  // A control character without a short escape is written as its hex code in braces, while é stays
  // readable.
  EXPECT_EQ(value_notation(Json(std::string("\x01" "é"))), "String(\"\\u{1}é\")");
}

TEST(GetValueAtPath, WalksObjectsOnly) {
  // The "" key makes ".x" a valid path: its first segment is empty and is looked up like any other
  // name. Stepping into a string, as "a.t.x" does, is a miss and gives nullptr.
  const Json v = Json::parse(R"({"a":{"b":{"c":"C"},"t":"T"},"":{"x":"E"}})");
  EXPECT_EQ(*get_value_at_path(v, "a.b.c"), "C");
  EXPECT_EQ(*get_value_at_path(v, "a.b"), Json::parse(R"({"c":"C"})"));
  EXPECT_EQ(*get_value_at_path(v, ".x"), "E");
  EXPECT_EQ(get_value_at_path(v, "a.t.x"), nullptr);
  EXPECT_EQ(get_value_at_path(v, "a.missing"), nullptr);
  EXPECT_EQ(get_value_at_path(Json("s"), "a"), nullptr);
}

TEST(CleanKeyAnswer, TrimsThenDropsEveryOuterQuote) {
  // Blanks go first and quotes second, with no second trim, so the spaces inside "\" Hola \""
  // survive. Quotes in the middle of a sentence are part of the text.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"\"Bonjour\"\n", "Bonjour"},
      {"\"\"\"Bonjour\"\"\"", "Bonjour"},
      {"\" Hola \"", " Hola "},
      {"Pulsa \"Guardar\" ahora", "Pulsa \"Guardar\" ahora"},
      {"\u3000Hallo\u00a0", "Hallo"},
      {"\"\"", ""},
      {"  \n", ""},
  };
  for (const auto& [answer, expected] : cases) EXPECT_EQ(clean_key_answer(answer), expected) << answer;
}

class RepairSingleKey : public ::testing::Test {
 protected:
  // Offers the three kinds of target: a nested text, an object that cannot be translated as one
  // string, and a top-level text that no path can go through.
  const Json source = Json::parse(R"({"a":{"b":"Save {name}","obj":{"x":"X"}},"s":"flat"})");
  FakeTranslator fake;
};

TEST_F(RepairSingleKey, TranslatesTheEnglishText) {
  auto value = repair_single_key(fake.ai(), "a.b", source, "Dutch");
  ASSERT_TRUE(value) << value.error();
  EXPECT_EQ(*value, Json("T:Save {name}"));
  ASSERT_EQ(fake.requests.size(), 1u);
  EXPECT_EQ(fake.requests[0].prompt, key_prompt("Dutch", "Save {name}"));
  EXPECT_EQ(fake.requests[0].params.max_tokens, 256u);
  EXPECT_EQ(fake.requests[0].params.temperature, 0.3f);
  EXPECT_EQ(fake.requests[0].params.top_p, 0.9f);
}

TEST_F(RepairSingleKey, RetriesBlankAnswersWithoutPause) {
  // The first answer is blank after trimming, the second once its quotes are gone; the third is
  // used.
  std::vector<std::string> answers = {"  ", "\"\"", "\"Opslaan\""};
  fake.answer = [&](std::string_view) -> Result<std::string> {
    // The fake records a request before asking for its answer, so the first call sees size 1 and
    // takes answers[0].
    return answers[fake.requests.size() - 1];
  };
  auto value = repair_single_key(fake.ai(), "a.b", source, "Dutch");
  ASSERT_TRUE(value) << value.error();
  EXPECT_EQ(*value, Json("Opslaan"));
  EXPECT_EQ(fake.requests.size(), 3u);
  EXPECT_TRUE(fake.pauses.empty());

  answers = {"", "", ""};
  // Clearing restarts the index at 0; otherwise the fourth request would read past the three
  // answers. The lambda holds answers by reference and so sees the new list.
  fake.requests.clear();
  EXPECT_EQ(repair_single_key(fake.ai(), "a.b", source, "Dutch").error(),
            "La IA devolvió string vacío tras 3 intentos para: a.b");
  EXPECT_EQ(fake.requests.size(), 3u);
}

// "Save {name}" is 11 bytes: a text up to 1024 bytes is still taken, a longer
// one (and more than 16 times the English) counts as blank.
TEST_F(RepairSingleKey, ARunawayAnswerCountsAsBlank) {
  std::vector<std::string> answers = {std::string(1025, 'x'), std::string(4000, 'y'),
                                      std::string(1024, 'z')};
  fake.answer = [&](std::string_view) -> Result<std::string> {
    return answers[fake.requests.size() - 1];
  };
  auto value = repair_single_key(fake.ai(), "a.b", source, "Dutch");
  ASSERT_TRUE(value) << value.error();
  // Sixteen times 11 bytes is 176, so here the 1024 floor decides.
  EXPECT_EQ(*value, Json(std::string(1024, 'z')));
  EXPECT_EQ(fake.requests.size(), 3u);

  answers = {std::string(1025, 'x'), std::string(1025, 'x'), std::string(1 << 20, 'x')};
  fake.requests.clear();
  EXPECT_EQ(repair_single_key(fake.ai(), "a.b", source, "Dutch").error(),
            "La IA devolvió string vacío tras 3 intentos para: a.b");
}

// The limit is the larger of 1024 and 16 times the source. At 64 bytes both are 1024, so 1025 is
// too long; at 65 the limit is 1040, so 1025 passes and 1041 does not.
TEST(RunawayTranslation, LongerThanBothBounds) {
  struct Case {
    std::size_t source;
    std::size_t translated;
    bool runaway;
  };
  const Case cases[] = {
      {5, 1024, false},   {5, 1025, true},   {64, 1025, true}, {65, 1025, false}, {65, 1041, true},
      {100, 1600, false}, {100, 1601, true}, {0, 1025, true},  {0, 0, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(runaway_translation(std::string(c.source, 'e'), std::string(c.translated, 't')),
              c.runaway)
        << c.source << " / " << c.translated;
}

TEST_F(RepairSingleKey, StopsAtTheFirstEngineErrorAndChecksThePath) {
  fake.answer = [](std::string_view) -> Result<std::string> { return fail("AI_PROVIDER_AUTH_INVALID"); };
  EXPECT_EQ(repair_single_key(fake.ai(), "a.b", source, "x").error(), "AI_PROVIDER_AUTH_INVALID");
  EXPECT_EQ(fake.requests.size(), 1u);

  // The path is checked before the model is asked, so these three calls leave the request count at
  // 1 although the scripted answer would fail. "s.x" tries to enter a text, while "a.obj" is found
  // but is not a string.
  EXPECT_EQ(repair_single_key(fake.ai(), "s.x", source, "x").error(), "Key no encontrada en source: s.x");
  EXPECT_EQ(repair_single_key(fake.ai(), "a.nope", source, "x").error(),
            "Key no encontrada en source: a.nope");
  EXPECT_EQ(repair_single_key(fake.ai(), "a.obj", source, "x").error(), "Valor no es string: a.obj");
  EXPECT_EQ(fake.requests.size(), 1u);
}

// The arguments go in as current, total, language and chunk; the written keys follow the alphabet
// instead.
TEST(TranslationProgressPayload, KeysInByteOrder) {
  EXPECT_EQ(write_compact_value(translation_progress_payload(2, 12, "fr", "common_dashboard")),
            R"({"chunk_name":"common_dashboard","current":2,"lang_code":"fr","total":12})");
}

}  // namespace
}  // namespace vk
