/*
 * Runs a whole translation: the English source is split into chunks, each is requested and checked
 * with retries, and the accepted answers are merged into one object. Keys still absent after that
 * are requested one by one, and the completion rate then decides whether the result is worth
 * keeping. The file is saved as the last step that can fail, so a run that fails earlier writes
 * nothing. A consent refusal ends the run from either request loop, while other request errors
 * only cost their chunk or key.
 */
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "ai_engine/translator/generator.h"
#include "ai_engine/translator/translator.h"
#include "lib/logging.h"
#include "lib/path_text.h"
#include "lib/time.h"

namespace vk {
namespace {

constexpr std::string_view kTarget = "zadurivud_ivo::ai_engine::translator";
// A chunk that fails every attempt waits twice, one second in all, besides the requests
// themselves.
constexpr std::uint32_t kChunkAttempts = 3;
constexpr std::chrono::milliseconds kAttemptPause{500};

// Up to three attempts at one chunk; the accepted answer, or nothing. The
// error is an answer that ends the run.
Result<std::optional<Json>> attempt_chunk(const TranslatorAI& ai, const TranslationChunk& chunk,
                                          std::size_t index, std::string_view lang_name,
                                          ChunkStatus& status) {
  for (std::uint32_t attempt = 1; attempt <= kChunkAttempts; ++attempt) {
    // Holds the number of the current attempt, so a chunk accepted at once reports 1, not 0.
    status.retries = attempt;
    auto answer = translate_chunk(ai, chunk, lang_name);
    // Must come before the general error branch, which would retry a refusal that no retry can
    // change.
    if (!answer && ends_translation_run(answer.error())) return fail(answer.error());
    if (!answer) {
      status.error_message = fmt::format("Translation error: {}", answer.error());
      log_warn(kTarget, "Chunk {} traducción falló (intento {}): {}", index, attempt,
               answer.error());
    } else if (auto valid = validate_translated_chunk(chunk.content, *answer); valid) {
      // Only after validation, when both trees are known to have the same keys. A runaway text is
      // blanked without costing the chunk another attempt.
      blank_runaway_texts(chunk.content, *answer);
      return std::move(*answer);
    } else {
      status.error_message = fmt::format("Validation error: {}", valid.error());
      log_warn(kTarget, "Chunk {} validación falló (intento {}): {}", index, attempt,
               valid.error());
    }
    // No wait follows the last attempt. `pause` has no default, and calling an empty std::function
    // would throw, hence the test.
    if (attempt < kChunkAttempts && ai.pause) ai.pause(kAttemptPause);
  }
  // A success holding no value: the chunk is given up but the run goes on, which the caller must
  // tell apart from an error.
  return std::optional<Json>();
}

}  // namespace

// An exact comparison, so an error has to arrive here without any text added around it.
bool ends_translation_run(std::string_view error) { return error == kCloudPrivacyAckRequired; }

// The time and the model label are read at the moment of the call, so this belongs at the end of a
// run, when the counts are final.
TranslationMeta generated_meta(const TranslatorAI& ai, std::uint64_t key_count, float rate,
                               std::uint64_t chunks_total, std::uint64_t chunks_successful) {
  TranslationMeta meta;
  meta.auto_generated = true;
  meta.generated_at = rfc3339_utc_offset(std::chrono::system_clock::now());
  meta.model_used = ai.model_label();
  meta.source_language = "en";
  meta.key_count = key_count;
  meta.completion_rate = rate;
  meta.chunks_total = chunks_total;
  meta.chunks_successful = chunks_successful;
  return meta;
}

// Adds the language code, which the `TranslationProgress` callback does not carry itself.
Json translation_progress_payload(std::uint64_t current, std::uint64_t total,
                                  std::string_view lang_code, std::string_view chunk_name) {
  Json payload = Json::object();
  payload["chunk_name"] = std::string(chunk_name);
  payload["current"] = current;
  payload["lang_code"] = std::string(lang_code);
  payload["total"] = total;
  return payload;
}

Result<TranslationResult> run_chunked_translation(const TranslationProgress& progress,
                                                  const TranslatorAI& ai,
                                                  std::string_view lang_code,
                                                  std::string_view lang_name) {
  auto source = embedded_locale_json("en");
  if (!source) return fail(source.error());
  return translate_locale(*source, progress, ai, lang_code, lang_name);
}

Result<TranslationResult> translate_locale(const Json& source, const TranslationProgress& progress,
                                           const TranslatorAI& ai, std::string_view lang_code,
                                           std::string_view lang_name) {
  // A code that cannot name a file would only fail at the save, after every
  // request of the run.
  if (auto ok = check_language_code(lang_code); !ok) return fail(ok.error());
  // Used only for the duration in the closing log line; it comes from the injected clock, so tests
  // control it.
  const auto started = ai.now();
  TranslationResult result;
  result.lang_code = lang_code;
  result.lang_name = lang_name;
  result.total_keys = count_locale_keys(source);
  const auto chunks = split_into_chunks(source, kMaxLeavesPerChunk);
  log_info(kTarget, "Iniciando traducción de {} claves en {} chunks", result.total_keys,
           chunks.size());

  Json merged = Json::object();
  std::uint64_t successful = 0;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    const auto& chunk = chunks[i];
    ChunkStatus status;
    status.chunk_id = i;
    status.section_name = chunk.name;
    status.key_count = chunk.keys.size();
    status.status = ChunkState::InProgress;

    // Three outcomes: an error ends the run, an empty optional fails this chunk, and a value goes
    // on to the merge.
    auto attempted = attempt_chunk(ai, chunk, i, lang_name, status);
    if (!attempted) return fail(attempted.error());
    std::optional<Json>& accepted = *attempted;
    // Shared by the two ways a chunk can fail, exhausted attempts and a refused merge. It changes
    // `status`, so it has to run before `status` is moved into the result.
    const auto fail_chunk = [&] {
      status.status = ChunkState::Failed;
      result.failed_keys.insert(result.failed_keys.end(), chunk.keys.begin(), chunk.keys.end());
    };
    if (!accepted) {
      fail_chunk();
      result.warnings.push_back(fmt::format("Chunk {} agotó reintentos", i));
    } else {
      status.status = ChunkState::Completed;
      ++successful;
      if (auto merged_count = merge_translated_chunk(merged, *accepted); merged_count) {
        result.translated_keys += *merged_count;
        log_debug(kTarget, "Chunk {} merge OK: {} claves", i, *merged_count);
      } else {
        result.warnings.push_back(fmt::format("Chunk {} merge falló: {}", i, merged_count.error()));
        fail_chunk();
      }
    }
    result.chunks.push_back(std::move(status));
    // Failed chunks are reported too, so the count reaches the total in every run that gets
    // through the loop.
    if (progress) progress(i + 1, chunks.size(), chunk.name);
    log_info(kTarget, "Progreso: {}/{} chunks completados", i + 1, chunks.size());
  }

  const auto english = locale_key_paths(source);
  const auto present = locale_key_paths(merged);
  std::vector<std::string> missing;
  // Gives the English paths absent from the merged object, those of failed chunks included.
  // std::set_difference requires both lists to be sorted in the same order.
  std::set_difference(english.begin(), english.end(), present.begin(), present.end(),
                      std::back_inserter(missing));
  if (!missing.empty())
    log_info(kTarget, "Detectadas {} claves faltantes, iniciando repair", missing.size());
  for (const auto& key : missing) {
    auto repaired = repair_single_key(ai, key, source, lang_name);
    if (!repaired && ends_translation_run(repaired.error())) return fail(repaired.error());
    if (!repaired) {
      // One key that cannot be repaired does not stop the others; the completion rate below judges
      // the sum.
      result.failed_keys.push_back(key);
      log_warn(kTarget, "Repair falló para {}: {}", key, repaired.error());
      continue;
    }
    set_value_at_path(merged, key, std::move(*repaired));
    ++result.translated_keys;
    log_debug(kTarget, "Repair exitoso: {}", key);
  }

  const float rate =
      static_cast<float>(result.translated_keys) / static_cast<float>(result.total_keys);
  // A source without keys gives 0/0, which is NaN, and NaN is never less than anything, so it
  // needs its own test. With 200 keys, 190 translated just pass and 189 (94.5%) fail.
  if (std::isnan(rate) || rate < kMinCompletionRate) {
    return fail(fmt::format("Traducción fallida: solo {:.1f}% completado (mínimo requerido: {}%)",
                            rate * 100.0f, 95));
  }

  TranslationMeta meta = generated_meta(ai, result.translated_keys, rate, chunks.size(), successful);
  // Added only after the keys were counted and compared, so the record does not count as a
  // translation.
  merged["_meta"] = to_value(meta);

  // Our writer cannot fail on a value; the re-parse still guards the file
  // against a text that would not read back.
  const std::string text = serialize_locale(merged);
  if (auto check = read_record_text<Json>(text); !check)
    return fail(fmt::format("Self-check falló: {}", check.error()));
  // The first write of the run; everything before it worked in memory only.
  auto saved = save_translation_file(lang_code, text);
  if (!saved) return fail(saved.error());

  // Set only once the file is saved; every failure above returns an error instead of a result with
  // `success` false.
  result.success = true;
  result.output_path = lossy_path(*saved);
  result.meta = std::move(meta);
  log_info(kTarget, "Traducción completada: {} claves ({:.1f}%) en {}", result.translated_keys,
           rate * 100.0f, duration_text(ai.now() - started));
  return result;
}

}  // namespace vk
