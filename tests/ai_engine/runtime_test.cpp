// The local runtime on the generated test model: what it writes is
// gibberish, so these check the shape of every answer.
#include "ai_engine/runtime.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "ai_engine/tiny_model.h"
#include "crypto/log_capture.h"
#include "lib/text.h"

namespace vk {
namespace {

using test::long_prompt;
using test::tiny_model;

// Loads a tiny model and generates from it, checking limits, error texts and log lines instead of
// wording. load_model gives a LoadedModel, which run_generation uses together with a prompt and a
// token limit. generation_job wraps the same kind of work in a callable that finds its model in a
// shared slot, and two such jobs on one slot must not overlap. Failures come back as error values,
// in Spanish, and the tests compare them whole or by their prefix.
constexpr const char* kChat = "<|im_start|>user\nHola, ¿qué archivos hay?<|im_end|>\n<|im_start|>assistant\n";

LoadedModel load_tiny(std::uint32_t n_ctx = 8192) {
  // The arguments after the path are GPU layers, context size and threads; zero layers keeps the
  // model on the CPU.
  auto loaded = load_model(tiny_model(), 0, n_ctx, 2);
  EXPECT_TRUE(loaded.has_value()) << loaded.error();
  return std::move(*loaded);
}

TEST(Runtime, LoadsAModelAndSaysSo) {
  test::LogCapture log;
  // Three different numbers, so that the log line checked below would show up any two that were
  // swapped.
  auto loaded = load_model(tiny_model(), 999, 4096, 3);
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  EXPECT_EQ(loaded->n_ctx, 4096u);
  EXPECT_EQ(loaded->n_threads, 3);
  EXPECT_NE(loaded->model, nullptr);
  const std::string text = log.text();
  EXPECT_NE(text.find("Cargando modelo IA: " + tiny_model().string() +
                      " (gpu_layers=999, n_ctx=4096, threads=3)"),
            std::string::npos);
  EXPECT_NE(text.find("Modelo cargado correctamente en memoria"), std::string::npos);
}

TEST(Runtime, MissingOrBrokenFilesFailToLoad) {
  const auto dir = std::filesystem::temp_directory_path();
  // The process id in the name keeps test runs that share the temporary folder apart.
  const auto missing = dir / ("vk_missing_" + std::to_string(::getpid()) + ".gguf");
  {
    test::LogCapture log;
    auto loaded = load_model(missing, 0, 256, 1);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error(), "Archivo del modelo no encontrado: " + missing.string());
    const std::string text = log.text();
    // The loading line is written even for a missing file; only the success line must be absent.
    EXPECT_NE(text.find("Cargando modelo IA: "), std::string::npos);
    EXPECT_EQ(text.find("Modelo cargado"), std::string::npos);
  }
  const auto broken = dir / ("vk_broken_" + std::to_string(::getpid()) + ".gguf");
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // load.
  std::ofstream(broken) << "not a model";
  auto loaded = load_model(broken, 0, 256, 1);
  // Removed before the assertions, because a failing ASSERT leaves the test at once and the file
  // would stay behind.
  std::filesystem::remove(broken);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_TRUE(loaded.error().starts_with("Error cargando modelo: ")) << loaded.error();
}

TEST(Runtime, AnswersHaveTheRightShape) {
  LoadedModel model = load_tiny();
  // A limit of zero is a success with an empty answer, not an error.
  auto none = run_generation(model, kChat, 0, 0.7f, 0.9f);
  ASSERT_TRUE(none.has_value()) << none.error();
  EXPECT_EQ(none->text, "");
  EXPECT_EQ(none->tokens, 0u);

  auto first = run_generation(model, kChat, 40, 0.7f, 0.9f);
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_LE(first->tokens, 40u);
  EXPECT_GT(first->tokens, 0u);
  EXPECT_TRUE(is_valid_utf8(first->text)) << first->text;
  // The answer holds only what was generated; the markers of the prompt are not repeated in it.
  EXPECT_EQ(first->text.find("<|im_start|>"), std::string::npos);
  // A fixed seed and a fresh context each time: the same answer again.
  auto second = run_generation(model, kChat, 40, 0.7f, 0.9f);
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ(second->text, first->text);
  EXPECT_EQ(second->tokens, first->tokens);
}

TEST(Runtime, LongPromptsAreDecodedInSlicesAndTooLongOnesRefused) {
  LoadedModel model = load_tiny();
  // About 3000 tokens: more than one decode takes.
  auto long_answer = run_generation(model, long_prompt(2000), 5, 0.7f, 0.9f);
  ASSERT_TRUE(long_answer.has_value()) << long_answer.error();
  EXPECT_LE(long_answer->tokens, 5u);

  // At the rate of the prompt above, about 3000 tokens for 2000, this one comes to some 13500,
  // well past 8192.
  auto too_long = run_generation(model, long_prompt(9000), 5, 0.7f, 0.9f);
  ASSERT_FALSE(too_long.has_value());
  EXPECT_TRUE(too_long.error().starts_with("Error añadiendo token al batch: ")) << too_long.error();
  EXPECT_NE(too_long.error().find("8192"), std::string::npos) << too_long.error();

  // An empty prompt is an error, unlike a limit of zero.
  auto empty = run_generation(model, "", 5, 0.7f, 0.9f);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error(), "El prompt se tokenizó como vacío");
}

TEST(Runtime, AFullContextEndsTheGenerationWithAStepError) {
  LoadedModel model = load_tiny(64);
  // 61 prompt tokens: nothing checks the positions, llama.cpp refuses the
  // decode once the context is full.
  auto answer = run_generation(model, long_prompt(40), 500, 1.0f, 1.0f);
  ASSERT_FALSE(answer.has_value()) << answer->tokens;
  // The whole generation fails, and the caller gets no partial text. The step number is left open
  // by matching only the prefix.
  EXPECT_TRUE(answer.error().starts_with("Error decodificando paso ")) << answer.error();
}

TEST(Runtime, GenerationJobNeedsAModelInTheSlot) {
  auto slot = std::make_shared<LoadedModelSlot>();
  // Making the job on an empty slot succeeds; the error appears only when the job is called, here
  // by the last pair of parentheses.
  auto answer = generation_job("hola", slot, 5, 0.7f, 0.9f)();
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), "Modelo no cargado (estado inconsistente)");
}

TEST(Runtime, TwoGenerationJobsOnOneSlotTakeTurns) {
  auto slot = std::make_shared<LoadedModelSlot>();
  // The slot is filled before either job starts, so both find the model there.
  slot->value = load_tiny();
  const auto start = std::chrono::steady_clock::now();
  // The async policy forces a thread for each job. A deferred one would run inside get(), and the
  // jobs would take turns without the slot having any part in it.
  auto a = std::async(std::launch::async, generation_job(long_prompt(1500), slot, 30, 0.7f, 0.9f));
  auto b = std::async(std::launch::async, generation_job(long_prompt(1500), slot, 30, 0.7f, 0.9f));
  auto first = a.get();
  auto second = b.get();
  // The sum check below also needs duration_ms to leave out the wait for the slot. Two jobs of 100
  // ms in turn take 200 ms of wall time; if the second counted its wait, the sum would be 300 and
  // the check would fail.
  const auto wall = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count();
  ASSERT_TRUE(first.has_value()) << first.error();
  ASSERT_TRUE(second.has_value()) << second.error();
  // The prompt and settings are equal, so a difference would mean that one job had disturbed the
  // other.
  EXPECT_EQ(first->text, second->text);
  // One after the other: together no shorter than the sum of both.
  EXPECT_GE(static_cast<std::uint64_t>(wall), first->duration_ms + second->duration_ms);
}

}  // namespace
}  // namespace vk
