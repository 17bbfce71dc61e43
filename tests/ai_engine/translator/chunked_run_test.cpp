/*
 * Runs whole locale translations against a scripted model and checks what comes back and what
 * lands on disk. A test sets the fake's answer rule, calls translate_locale or
 * run_chunked_translation, then compares the result with the recorded requests, pauses, progress
 * events and the file under `i18n_`. The path is the same throughout: the source is split into
 * chunks, each chunk gets up to three attempts, a chunk that fails them is repaired one key at a
 * time, and a 95% gate decides whether the file is written. The fake has to outlive the call,
 * because the functions from ai() point back into it.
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

// Sections s00, s01, ... of `leaves` flat texts each.
Json uniform_source(int sections, int leaves) {
  // Two-digit names keep key order equal to number order, and each text carries its section and
  // key numbers, so a scripted answer can tell from the text alone which key it is asked for.
  Json out = Json::object();
  for (int s = 0; s < sections; ++s)
    for (int k = 0; k < leaves; ++k)
      out[fmt::format("s{:02}", s)][fmt::format("k{:02}", k)] = fmt::format("Text {} {}", s, k);
  return out;
}

// The line breaks on both sides make this a match of the whole name: "a_b" is not found in a
// prompt for "a_b_big".
bool chunk_named(std::string_view prompt, std::string_view name) {
  return prompt.find(fmt::format("\nSection: {}\n", name)) != std::string_view::npos;
}

// `source` holds six leaves outside `_meta`: three in a, one in b and two in big. That is below
// the chunk limit, so by itself it goes out as the single chunk a_b_big; tests that need more
// chunks widen it first.
class ChunkedRun : public testing_support::LocaleFixture {
 protected:
  // A small locale: two chunks (a_b and big).
  const Json source = Json::parse(R"({
    "a": {"title": "Title", "menu": {"open": "Open", "close": "Close"}},
    "b": {"save": "Save {name}"},
    "big": {"k1": "One", "k2": "Two"},
    "_meta": {"ignored": "yes"}
  })");
  FakeTranslator fake;
  std::vector<Json> events;
  TranslationProgress progress = [this](std::uint64_t current, std::uint64_t total,
                                        std::string_view chunk) {
    // The language in the recorded payload is fixed to "fr", whatever code a test translates to.
    events.push_back(translation_progress_payload(current, total, "fr", chunk));
  };
};

TEST_F(ChunkedRun, TranslatesEveryChunkAndWritesTheFile) {
  auto result = translate_locale(source, progress, fake.ai(), "fr", "French");
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->lang_code, "fr");
  EXPECT_EQ(result->lang_name, "French");
  EXPECT_EQ(result->total_keys, 6u);
  EXPECT_EQ(result->translated_keys, 6u);
  EXPECT_TRUE(result->success);
  EXPECT_TRUE(result->failed_keys.empty());
  EXPECT_TRUE(result->warnings.empty());
  ASSERT_EQ(result->chunks.size(), 1u) << "six leaves fit one chunk";
  EXPECT_EQ(result->chunks[0].section_name, "a_b_big");
  EXPECT_EQ(result->chunks[0].status, ChunkState::Completed);
  // `retries` counts attempts, the first one included, so a chunk that passes at once has 1.
  EXPECT_EQ(result->chunks[0].retries, 1u);
  EXPECT_FALSE(result->chunks[0].error_message);
  EXPECT_EQ(fake.requests.size(), 1u);
  EXPECT_TRUE(fake.pauses.empty());
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], Json::parse(R"({"chunk_name":"a_b_big","current":1,"lang_code":"fr","total":1})"));

  ASSERT_TRUE(result->output_path);
  EXPECT_EQ(*result->output_path, (i18n_ / "fr.json").string());
  ASSERT_TRUE(result->meta);
  EXPECT_EQ(result->meta->model_used, "openai:gpt-test");
  EXPECT_EQ(result->meta->key_count, 6u);
  EXPECT_EQ(result->meta->completion_rate, 1.0f);
  EXPECT_EQ(result->meta->chunks_total, 1u);
  EXPECT_EQ(result->meta->chunks_successful, 1u);
  EXPECT_TRUE(result->meta->generated_at.ends_with("+00:00")) << result->meta->generated_at;

  const std::string text = slurp(i18n_ / "fr.json");
  // Keys are written in byte order, and an underscore sorts before lowercase letters, which puts
  // `_meta` first. A whole rate must still be written as 1.0, not 1.
  EXPECT_TRUE(text.starts_with("{\n  \"_meta\": {\n    \"auto_generated\": true,\n"
                               "    \"chunks_successful\": 1,\n    \"chunks_total\": 1,\n"
                               "    \"completion_rate\": 1.0,\n    \"generated_at\": \""))
      << text;
  EXPECT_NE(text.find("\"model_used\": \"openai:gpt-test\",\n    \"source_language\": \"en\"\n  },\n  \"a\": {"),
            std::string::npos)
      << text;
  EXPECT_FALSE(text.ends_with("\n"));
  Json written = Json::parse(text);
  EXPECT_EQ(written["a"]["menu"]["close"], "T:Close");
  EXPECT_EQ(written["big"]["k2"], "T:Two");
  // The written `_meta` is the generator's own; nothing of the source's `_meta` is carried over.
  EXPECT_FALSE(written["_meta"].contains("ignored"));
}

TEST_F(ChunkedRun, AChunkPassingOnItsSecondAttemptKeepsTheFirstError) {
  fake.answer = [&](std::string_view prompt) -> Result<std::string> {
    // The fake records a request before it answers, so the size is already 1 during the first
    // attempt. That answer lacks the section "a", which is the key the validation error names.
    if (fake.requests.size() == 1) return std::string(R"({"a_b_big":"wrong"})");
    return prefixed_answer(prompt);
  };
  auto result = translate_locale(source, progress, fake.ai(), "fr", "French");
  ASSERT_TRUE(result) << result.error();
  const auto& chunk = result->chunks.at(0);
  EXPECT_EQ(chunk.status, ChunkState::Completed);
  EXPECT_EQ(chunk.retries, 2u);
  EXPECT_EQ(chunk.error_message, "Validation error: Key faltante: a");
  // One failed attempt means one pause, and the pass that follows adds none.
  EXPECT_EQ(fake.pauses, std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(500)});
  EXPECT_EQ(result->meta->chunks_successful, 1u);
}

// A model that runs away on a short text (1 MB for "One") writes no such
// value into the locale file; a long but plausible text stays.
TEST_F(ChunkedRun, ARunawayValueCountsAsAnEmptyAnswer) {
  // The cut lies between 1024 and 1025 characters: "save" at 1024 stays, "open" at 1025 is emptied
  // like the 1 MB value.
  fake.answer = [&](std::string_view prompt) -> Result<std::string> {
    Json chunk = Json::parse(prefixed_answer(prompt));
    chunk["big"]["k1"] = std::string(1 << 20, 'x');
    chunk["a"]["menu"]["open"] = std::string(1025, 'o');
    chunk["b"]["save"] = std::string(1024, 's');
    return chunk.dump();
  };
  auto result = translate_locale(source, progress, fake.ai(), "fr", "French");
  // Emptied values still count as translated. If the two were taken as missing, 4 of 6 keys would
  // be 67% and the gate would refuse the file.
  ASSERT_TRUE(result) << result.error();
  EXPECT_LT(std::filesystem::file_size(i18n_ / "fr.json"), 4096u);
  const Json written = Json::parse(slurp(i18n_ / "fr.json"));
  EXPECT_EQ(written["big"]["k1"], "");
  EXPECT_EQ(written["a"]["menu"]["open"], "");
  EXPECT_EQ(written["b"]["save"], std::string(1024, 's'));
  EXPECT_EQ(written["big"]["k2"], "T:Two");
}

TEST_F(ChunkedRun, AFailedChunkIsRepairedKeyByKey) {
  // 60 leaves in big: a_b and big are two chunks.
  Json wide = source;
  // big grows to 62 leaves. Adding them to the 4 of a_b would make 66, above the limit of 50, so
  // a_b is closed first and big stands alone.
  for (int i = 0; i < 60; ++i) wide["big"][fmt::format("n{:02}", i)] = fmt::format("N{}", i);
  fake.answer = [&](std::string_view prompt) -> Result<std::string> {
    if (testing_support::is_chunk_prompt(prompt) && chunk_named(prompt, "a_b"))
      return fail("AI_PROVIDER_REQUEST_FAILED");
    // The repair of "a.title" fails; the other keys come back.
    if (!testing_support::is_chunk_prompt(prompt) && prompt_payload(prompt) == "Title")
      return fail("AI_PROVIDER_RATE_LIMITED");
    return prefixed_answer(prompt);
  };
  auto result = translate_locale(wide, progress, fake.ai(), "de", "German");
  ASSERT_TRUE(result) << result.error();
  ASSERT_EQ(result->chunks.size(), 2u);
  const auto& failed = result->chunks[0];
  EXPECT_EQ(failed.section_name, "a_b");
  EXPECT_EQ(failed.status, ChunkState::Failed);
  EXPECT_EQ(failed.retries, 3u);
  EXPECT_EQ(failed.error_message, "Translation error: AI_PROVIDER_REQUEST_FAILED");
  EXPECT_EQ(result->chunks[1].status, ChunkState::Completed);
  EXPECT_EQ(fake.pauses.size(), 2u) << "after attempts 1 and 2 only";
  // A warning does not make the run fail: the result is still returned and the file written.
  EXPECT_EQ(result->warnings, std::vector<std::string>{"Chunk 0 agotó reintentos"});
  // The chunk's keys when it failed, then the key whose repair failed.
  EXPECT_EQ(result->failed_keys, (std::vector<std::string>{"a.menu.close", "a.menu.open", "a.title",
                                                           "b.save", "a.title"}));
  EXPECT_EQ(result->total_keys, 66u);
  // Three of the four failed keys come back in the repair, leaving 65 of 66, or 98.5%, which
  // passes the gate.
  EXPECT_EQ(result->translated_keys, 65u);
  EXPECT_EQ(result->meta->chunks_total, 2u);
  EXPECT_EQ(result->meta->chunks_successful, 1u);
  // Progress is told once per chunk; neither the three attempts nor the repairs add events.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["current"], 1);
  EXPECT_EQ(events[1]["chunk_name"], "big");
  EXPECT_EQ(events[1]["current"], 2);
  EXPECT_EQ(events[1]["total"], 2);

  const Json written = Json::parse(slurp(i18n_ / "de.json"));
  EXPECT_EQ(written["a"]["menu"]["open"], "T:Open") << "repaired singly";
  // A key that could not be repaired is absent from the file.
  EXPECT_FALSE(written["a"].contains("title")) << "no English stands in for a failed key";
  // 65/517-style widening: the file holds the single-precision rate widened.
  const double widened = static_cast<double>(65.0f / 66.0f);
  EXPECT_EQ(written["_meta"]["completion_rate"].get<double>(), widened);
}

TEST_F(ChunkedRun, TheGateNeedsNinetyFivePercentInSinglePrecision) {
  // 11 sections of 47: 517 keys in 11 chunks. Chunk s00 never answers, and
  // the first `broken` of its keys cannot be repaired either.
  const Json wide = uniform_source(11, 47);
  // With 26 broken keys, 491/517 is 94.97%: below the gate, although the message rounds it to
  // 95.0%. With 25, 492/517 is 95.16% and passes.
  for (int broken : {26, 25}) {
    SCOPED_TRACE(broken);
    FakeTranslator gate;
    gate.answer = [&](std::string_view prompt) -> Result<std::string> {
      if (testing_support::is_chunk_prompt(prompt))
        return chunk_named(prompt, "s00") ? Result<std::string>(fail("down")) : prefixed_answer(prompt);
      // `k` stays -1 when the text is not from section 0, because the pattern contains the literal
      // 0; such a key is answered normally.
      int k = -1;
      std::sscanf(prompt_payload(prompt).c_str(), "Text 0 %d", &k);
      if (k >= 0 && k < broken) return fail("down");
      return prefixed_answer(prompt);
    };
    // Clearing the directory ties the file checks to this pass alone. The passing run must
    // therefore create the directory again before it writes.
    std::filesystem::remove_all(i18n_);
    // An empty progress callback is allowed.
    auto result = translate_locale(wide, {}, gate.ai(), "it", "Italian");
    if (broken == 26) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), "Traducción fallida: solo 95.0% completado (mínimo requerido: 95%)");
      EXPECT_FALSE(std::filesystem::exists(i18n_ / "it.json"));
    } else {
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(result->translated_keys, 492u);
      EXPECT_EQ(result->chunks.size(), 11u);
      EXPECT_EQ(result->meta->completion_rate, 492.0f / 517.0f);
      EXPECT_TRUE(std::filesystem::exists(i18n_ / "it.json"));
    }
  }
}

TEST_F(ChunkedRun, FailureLeavesAnExistingFileAlone) {
  put("fr", R"({"a":{"title":"Ancien"}})");
  fake.answer = [](std::string_view) -> Result<std::string> {
    return fail("Modelo IA no instalado. Ve a Ajustes → Motor IA para descargarlo.");
  };
  auto result = translate_locale(source, progress, fake.ai(), "fr", "French");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Traducción fallida: solo 0.0% completado (mínimo requerido: 95%)");
  // The refusal comes before any write, so the earlier file keeps its exact bytes.
  EXPECT_EQ(slurp(i18n_ / "fr.json"), R"({"a":{"title":"Ancien"}})");
  EXPECT_EQ(events.size(), 1u) << "progress is told even for a failed chunk";
  // Three chunk attempts, then one request per key (an engine error ends a repair).
  EXPECT_EQ(fake.requests.size(), 3u + 6u);
}

TEST_F(ChunkedRun, ARefusedCodeMakesNoRequest) {
  // A path step, an empty code and a space are all refused before the first request, so neither
  // the fake nor the progress callback hears of the run.
  for (const char* code : {"../fr", "", "f r"}) {
    auto result = translate_locale(source, progress, fake.ai(), code, "French");
    EXPECT_FALSE(result) << code;
  }
  auto builtin = run_chunked_translation(progress, fake.ai(), "a/b", "French");
  EXPECT_FALSE(builtin);
  EXPECT_TRUE(fake.requests.empty());
  EXPECT_TRUE(events.empty());
}

TEST_F(ChunkedRun, TheBuiltInEnglishGoesOutInItsChunks) {
  auto english = embedded_locale_json("en");
  ASSERT_TRUE(english);
  // The expected chunks come from the same split the run uses, so this checks that names, order
  // and totals reach the progress events, not where the cuts fall.
  const auto chunks = split_into_chunks(*english, kMaxLeavesPerChunk);
  auto result = run_chunked_translation(progress, fake.ai(), "ko", "Korean");
  ASSERT_TRUE(result) << result.error();
  // One request per chunk means that each chunk passed validation on its first attempt, with no
  // repairs.
  EXPECT_EQ(fake.requests.size(), chunks.size());
  ASSERT_EQ(events.size(), chunks.size());
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    // Progress counts from 1, while the chunk list counts from 0.
    EXPECT_EQ(events[i]["current"], i + 1);
    EXPECT_EQ(events[i]["total"], chunks.size());
    EXPECT_EQ(events[i]["chunk_name"], chunks[i].name);
  }
  EXPECT_EQ(result->translated_keys, count_locale_keys(*english));
  // The page now finds the language complete on disk.
  auto rows = list_language_status("ko");
  const auto ko = std::find_if(rows.begin(), rows.end(), [](auto& r) { return r.code == "ko"; });
  ASSERT_NE(ko, rows.end());
  EXPECT_TRUE(ko->downloaded);
  EXPECT_FALSE(ko->incomplete);
  ASSERT_TRUE(ko->meta);
  EXPECT_EQ(ko->meta->chunks_total, chunks.size());
}

}  // namespace
}  // namespace vk
