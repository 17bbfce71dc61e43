/*
 * Looks language codes up in constant tables and parses the built-in text of a code on request.
 * Codes are compared byte for byte, so "ES" matches nothing. The syntax check does not consult the
 * tables: "xx" passes it and fails only when embedded_locale_json finds no text for it.
 */
#include <fmt/format.h>

#include "ai_engine/translator/translator.h"
#include "lib/text.h"

namespace vk {

const LanguageInfo* find_language(std::string_view code) {
  for (const auto& language : SUPPORTED_LANGUAGES)
    if (language.code == code) return &language;
  return nullptr;
}

bool is_embedded_language(std::string_view code) { return code == "es" || code == "en"; }

bool page_carries_language(std::string_view code) {
  for (std::string_view carried : {"es", "en", "fr", "de", "pt", "it"})
    if (code == carried) return true;
  return false;
}

Result<void> check_language_code(std::string_view code) {
  // Bytes of a non-ASCII letter fall outside these ranges whether char is signed or not. Dot and
  // slash fail too, so "../en" cannot become a path out of the folder.
  const auto allowed = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '-' || c == '_';
  };
  bool ok = !code.empty();
  for (char c : code) ok = ok && allowed(c);
  if (!ok)
    return fail(fmt::format("Código de idioma no válido: \"{}\" (solo letras, dígitos, - y _)",
                            utf8_lossy(code)));
  return {};
}

Result<Json> embedded_locale_json(std::string_view code) {
  for (const auto& locale : BUILT_IN_LOCALES) {
    if (locale.code != code) continue;
    auto parsed = read_record_text<Json>(locale.json);
    if (!parsed) return fail(fmt::format("Error parseando {}.json embebido: {}", code, parsed.error()));
    return std::move(*parsed);
  }
  return fail(fmt::format("No hay JSON embebido para el idioma: {}", code));
}

std::string model_label(const AIConfig& config) {
  return fmt::format("{}:{}", value_text(config.provider), config.model_id);
}

}  // namespace vk
