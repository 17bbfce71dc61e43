/*
 * Gets the translation of one UI text from the model. repair_single_key looks the source text up
 * by its dotted path, builds one prompt and sends that same prompt until an answer passes or the
 * attempts run out. The path lookup also lets repair_locale confirm that a value was really
 * stored.
 */
#include <fmt/format.h>

#include "ai_engine/translator/generator.h"
#include "lib/logging.h"
#include "lib/text.h"

namespace vk {
namespace {

constexpr std::string_view kTarget = "zadurivud_ivo::ai_engine::translator";
constexpr int kKeyAttempts = 3;

}  // namespace

std::string key_prompt(std::string_view language_name, std::string_view text) {
  std::string p;
  p += "<|im_start|>system\n";
  p += "/no_think\n";
  p += "You are a professional translator. Translate this single UI string to ";
  p += language_name;
  p += ".\n";
  p += "Keep placeholders like {{variable}} unchanged.\n";
  p += "Output ONLY the translated string, no quotes, no explanation.<|im_start|>user\n";
  p += text;
  p += "<|im_start|>assistant";
  return p;
}

// The result points into `value`, so it is good only while that document lives unchanged. For
// "a.b" in {"a":"x"} the second pass meets a text and gives nullptr.
const Json* get_value_at_path(const Json& value, std::string_view path) {
  const Json* current = &value;
  for (;;) {
    const std::size_t dot = path.find('.');
    const std::string piece(path.substr(0, dot));
    if (!current->is_object()) return nullptr;
    auto it = current->find(piece);
    if (it == current->end()) return nullptr;
    current = &*it;
    if (dot == std::string_view::npos) return current;
    path.remove_prefix(dot + 1);
  }
}

// Trimming comes first so that quotes behind outer spaces are found; spaces inside the quotes
// stay. An answer of nothing but quotes ends up empty and uses up an attempt.
std::string clean_key_answer(std::string_view answer) {
  std::string_view text = trim(answer);
  while (text.starts_with('"')) text.remove_prefix(1);
  while (text.ends_with('"')) text.remove_suffix(1);
  return std::string(text);
}

Result<Json> repair_single_key(const TranslatorAI& ai, std::string_view key_path,
                               const Json& source, std::string_view language_name) {
  const Json* value = get_value_at_path(source, key_path);
  if (!value) return fail(fmt::format("Key no encontrada en source: {}", key_path));
  if (!value->is_string()) return fail(fmt::format("Valor no es string: {}", key_path));
  const std::string prompt = key_prompt(language_name, value->get_ref<const std::string&>());
  for (int attempt = 1; attempt <= kKeyAttempts; ++attempt) {
    auto answer = ai.generate(prompt, kKeyParams);
    // A generation error is not retried: it goes up unchanged, because repair_locale tests it with
    // ends_translation_run to decide whether to stop the whole run.
    if (!answer) return fail(answer.error());
    std::string cleaned = clean_key_answer(*answer);
    if (!cleaned.empty() && !runaway_translation(value->get_ref<const std::string&>(), cleaned))
      return Json(std::move(cleaned));
    log_warn(kTarget, "repair_single_key intento {} devolvió vacío para {}. Reintentando...",
             attempt, key_path);
  }
  return fail(fmt::format("La IA devolvió string vacío tras 3 intentos para: {}", key_path));
}

}  // namespace vk
