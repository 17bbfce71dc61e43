#include <fmt/format.h>

#include "ai_engine/translator/generator.h"
#include "ai_engine/translator/translator.h"
#include "lib/logging.h"
#include "lib/path_text.h"

namespace vk {
namespace {

constexpr std::string_view kTarget = "zadurivud_ivo::ai_engine::translator";

// The file when the language has one, else its built-in text.
Result<Json> current_content(std::string_view lang_code) {
  if (auto ok = check_language_code(lang_code); !ok) return fail(ok.error());
  if (translation_on_disk(lang_code)) return read_translation_file(lang_code);
  return embedded_locale_json(lang_code);
}

}  // namespace

Result<TranslationResult> repair_translation(const TranslatorAI& ai, std::string_view lang_code) {
  auto source = embedded_locale_json("en");
  if (!source) return fail(source.error());
  return repair_locale(*source, ai, lang_code);
}

Result<TranslationResult> repair_locale(const Json& source, const TranslatorAI& ai,
                                        std::string_view lang_code) {
  auto existing = current_content(lang_code);
  if (!existing) return fail(existing.error());
  const auto english = locale_key_paths(source);
  const auto filled = filled_key_paths(*existing);
  std::vector<std::string> missing;
  for (const auto& key : english)
    if (!filled.contains(key)) missing.push_back(key);
  if (missing.empty()) return fail("No hay claves faltantes para reparar");
  log_info(kTarget, "Reparando {} claves faltantes en {}", missing.size(), lang_code);

  TranslationResult result;
  result.lang_code = lang_code;
  result.lang_name = lang_code;  // the prompts name the language by its code
  result.total_keys = english.size();
  result.translated_keys = english.size() - missing.size();
  Json content = std::move(*existing);
  remove_empty_texts(content);
  for (const auto& key : missing) {
    auto repaired = repair_single_key(ai, key, source, lang_code);
    if (!repaired && ends_translation_run(repaired.error())) return fail(repaired.error());
    if (repaired) {
      set_value_at_path(content, key, std::move(*repaired));
      // A content that is no object, or holds a text where the path needs an
      // object, cannot take the value: it is not there, so it is not counted.
      if (get_value_at_path(content, key)) {
        ++result.translated_keys;
        continue;
      }
      repaired = fail(fmt::format("Valor no guardado: {} (el contenido no admite esa ruta)", key));
    }
    result.failed_keys.push_back(key);
    result.warnings.push_back(fmt::format("Repair falló para {}: {}", key, repaired.error()));
  }

  const float rate =
      static_cast<float>(result.translated_keys) / static_cast<float>(result.total_keys);
  if (content.is_object()) {
    // A repair keeps no chunk counts: the file is no longer a run's alone.
    result.meta = generated_meta(ai, result.translated_keys, rate, 0, 0);
    content["_meta"] = to_value(*result.meta);
  }
  // Our writer cannot fail on a value, so serialising has no error of its own.
  auto saved = save_translation_file(lang_code, serialize_locale(content));
  if (!saved) return fail(saved.error());
  result.output_path = lossy_path(*saved);
  result.success = rate >= kMinCompletionRate;
  log_info(kTarget, "Reparación completada: {}/{} claves ({:.1f}%)", result.translated_keys,
           result.total_keys, rate * 100.0f);
  return result;
}

}  // namespace vk
