// The translation generator: a language's locale file written by the
// configured AI from the built-in English locale, a chunk of whole sections
// per request, then completed key by key; and the repair that completes an
// existing locale the same way.
//
// The requests of one run go strictly one after another. Nothing serialises
// two runs or the i18n folder: for one language the run that saves last wins.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ai_engine/generation.h"
#include "lib/result.h"
#include "records/json_conventions.h"
#include "records/translation_records.h"

namespace vk {

struct AIEngine;

// What the generator asks of the AI engine. `translator_ai` binds it to the
// managed engine; tests hand in their own answers and clock.
struct TranslatorAI {
  // The answer's text, or the engine's error text.
  std::function<Result<std::string>(std::string_view prompt, const GenerationParams& params)>
      generate;
  std::function<std::string()> model_label = [] { return std::string("unknown"); };
  // The wait between two attempts at one chunk.
  std::function<void(std::chrono::milliseconds)> pause;
  std::function<std::chrono::steady_clock::time_point()> now = [] {
    return std::chrono::steady_clock::now();
  };
};

TranslatorAI translator_ai(std::shared_ptr<AIEngine> engine);

// "provider:model_id" of the engine's configuration in force, read under its
// read lock; "unknown" when the engine has no configuration to read.
std::string model_label(const AIEngine& engine);

// ---- chunks -------------------------------------------------------------------

inline constexpr std::size_t kMaxLeavesPerChunk = 50;

// Whole top-level sections translated in one request.
struct TranslationChunk {
  std::string name;               // the sections' names joined by "_"
  std::vector<std::string> keys;  // every leaf's key path, depth first
  Json content = Json::object();  // the sections with their English subtrees
};

// Sections in key order, packed while they fit in `max` leaves; a larger
// section is a chunk of its own. "_meta" is skipped.
std::vector<TranslationChunk> split_into_chunks(const Json& source, std::size_t max);

// Leaves, "_meta" entries skipped at every depth.
std::uint64_t count_locale_keys(const Json& value);
// Leaves, nothing skipped.
std::uint64_t count_leaves(const Json& value);
// Appends the key paths of `value`'s leaves under `prefix` ("_meta" kept).
void collect_key_paths(const Json& value, const std::string& prefix, std::vector<std::string>& out);

// Copies `source`'s entries into `target`, merging objects both hold; gives
// the leaves copied. "No son objetos" when either is not an object.
Result<std::uint64_t> merge_translated_chunk(Json& target, const Json& source);

// ---- one chunk's request --------------------------------------------------------

inline constexpr GenerationParams kChunkParams{2048, 0.3f, 0.9f};
inline constexpr std::size_t kRawPreviewBytes = 100;

std::string chunk_prompt(std::string_view language_name, std::string_view chunk_name,
                         std::string_view chunk_json);
// One attempt: the parsed answer, whatever its JSON type, or the error text.
Result<Json> translate_chunk(const TranslatorAI& ai, const TranslationChunk& chunk,
                             std::string_view language_name);
// The answer without white space, code fences or prose around the object.
std::string extract_json_text(std::string_view answer);
// The translated value must have the English chunk's keys, no others, and a
// text wherever the English has one.
Result<void> validate_translated_chunk(const Json& source, const Json& translated);
// A translated text far longer than its source (more than 16 times it and
// more than 1 KB) is a runaway answer, and counts as no answer at all.
bool runaway_translation(std::string_view source, std::string_view translated);
// Every text of `translated` that ran away from its English counterpart
// becomes the empty text.
void blank_runaway_texts(const Json& source, Json& translated);
// A value as the validation texts show it: Null, Bool(true), Number(5),
// String("a"), Array [..], Object {"k": ..}.
std::string value_notation(const Json& value);

// An engine answer that no retry and no later request of the run could
// change (the consent refusal): the run ends with it at once, writing nothing.
bool ends_translation_run(std::string_view error);

// ---- one key's request ------------------------------------------------------------

inline constexpr GenerationParams kKeyParams{256, 0.3f, 0.9f};

std::string key_prompt(std::string_view language_name, std::string_view text);
// The value at a "."-joined key path, or nullptr.
const Json* get_value_at_path(const Json& value, std::string_view path);
// The answer trimmed, then stripped of every double quote at either end.
std::string clean_key_answer(std::string_view answer);
// The English text at `key_path` translated, as a JSON string; up to three
// requests while the answer is blank; an engine error ends it at once.
Result<Json> repair_single_key(const TranslatorAI& ai, std::string_view key_path,
                               const Json& source, std::string_view language_name);

// ---- the runs ------------------------------------------------------------------------

inline constexpr float kMinCompletionRate = 0.95f;

// Called after each chunk's status is recorded: (chunks done, chunks, name).
using TranslationProgress =
    std::function<void(std::uint64_t current, std::uint64_t total, std::string_view chunk_name)>;

// The `translation_progress` payload.
Json translation_progress_payload(std::uint64_t current, std::uint64_t total,
                                  std::string_view lang_code, std::string_view chunk_name);

// The "_meta" record of a file written now.
TranslationMeta generated_meta(const TranslatorAI& ai, std::uint64_t key_count, float rate,
                               std::uint64_t chunks_total, std::uint64_t chunks_successful);

// Translates the built-in English locale into `lang_name` and writes the
// file of `lang_code`; fails, writing nothing, below 95 % of the keys.
Result<TranslationResult> run_chunked_translation(const TranslationProgress& progress,
                                                  const TranslatorAI& ai,
                                                  std::string_view lang_code,
                                                  std::string_view lang_name);
// The same from a given English source.
Result<TranslationResult> translate_locale(const Json& source, const TranslationProgress& progress,
                                           const TranslatorAI& ai, std::string_view lang_code,
                                           std::string_view lang_name);

// Translates the English keys the language's file (else its built-in text)
// lacks, one by one, and always writes the file when any was missing.
Result<TranslationResult> repair_translation(const TranslatorAI& ai, std::string_view lang_code);
// The same against a given English source.
Result<TranslationResult> repair_locale(const Json& source, const TranslatorAI& ai,
                                        std::string_view lang_code);

}  // namespace vk
