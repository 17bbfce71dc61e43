// The interface translations: the fixed table of 15 languages, the locale
// texts compiled into the program, the locale files in the data folder's
// "i18n" folder, the key-path operations that compare a locale with the
// English one, and the language manager's status rows.
//
// Nothing is cached: every call parses the built-in texts it needs and reads
// the files afresh, so a file written by a run is seen by the next call.
#pragma once

#include <array>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "lib/app_paths.h"
#include "lib/result.h"
#include "records/ai_records.h"
#include "records/json_conventions.h"
#include "records/translation_records.h"

namespace vk {

struct LanguageInfo {
  std::string_view code;
  std::string_view name;         // in English
  std::string_view native_name;  // in the language itself
};

// The order is the order of the language manager.
inline constexpr std::array<LanguageInfo, 15> SUPPORTED_LANGUAGES = {{
    {"es", "Spanish", "Español"},
    {"en", "English", "English"},
    {"fr", "French", "Français"},
    {"de", "German", "Deutsch"},
    {"pt", "Portuguese", "Português"},
    {"it", "Italian", "Italiano"},
    {"zh", "Chinese", "中文"},
    {"ja", "Japanese", "日本語"},
    {"ru", "Russian", "Русский"},
    {"ar", "Arabic", "العربية"},
    {"hi", "Hindi", "हिन्दी"},
    {"ko", "Korean", "한국어"},
    {"nl", "Dutch", "Nederlands"},
    {"pl", "Polish", "Polski"},
    {"tr", "Turkish", "Türkçe"},
}};

struct BuiltInLocale {
  std::string_view code;
  std::string_view json;  // UTF-8 JSON text of one locale object
};

// One text per table code, in table order (generated at build time from the
// page's own tables, so the program and the page show the same words).
extern const std::array<BuiltInLocale, 15> BUILT_IN_LOCALES;

// The table row of `code` (exact, case-sensitive), or nullptr.
const LanguageInfo* find_language(std::string_view code);

// "es" and "en": complete built-in texts, so their files may not be deleted.
bool is_embedded_language(std::string_view code);

// The six languages whose tables the page carries (es, en, fr, de, pt, it):
// it shows them without a file. Any other it can show only from a locale
// file the core reads for it.
bool page_carries_language(std::string_view code);

// A code may become a file-name stem only when it is non-empty and holds
// nothing but ASCII letters, digits, '-' and '_'.
Result<void> check_language_code(std::string_view code);

// The parsed built-in locale of a table code.
Result<Json> embedded_locale_json(std::string_view code);

// ---- locale files -----------------------------------------------------------

// "<folder>/<code>.json" for a code that already passed check_language_code.
std::filesystem::path locale_file_in(const std::filesystem::path& folder, std::string_view code);
// Reads and parses one locale file, then applies `remove_empty_texts`.
Result<Json> read_locale_file(const std::filesystem::path& file);
// "<i18n>/<code>.json"; the code is checked first.
Result<std::filesystem::path> translation_file_path(std::string_view code);
// The file exists (links followed).
bool translation_on_disk(std::string_view code);

// The file parsed whole, with `remove_empty_texts` applied ("_meta" kept).
// The built-in text is never a stand-in for a missing file.
Result<Json> read_translation_file(std::string_view code);

// Writes `content` as given into the code's file (folder created when
// missing) and returns the file's path. The bytes go to a temporary file
// beside it first, so a failed write leaves the old file intact.
Result<std::filesystem::path> save_translation_file(std::string_view code,
                                                    std::string_view content);

// The serialised form of a locale: two-space indent, keys in byte order.
std::string serialize_locale(const Json& locale);

// Refuses "es" and "en"; no file is success.
Result<void> delete_translation(std::string_view code);

// ---- key paths ----------------------------------------------------------------
// A leaf is any value that is not an object; its key path joins the keys
// from the top with "."; entries named "_meta" are skipped at every depth.

std::set<std::string> locale_key_paths(const Json& value);
// The same without leaves that hold the empty text.
std::set<std::string> filled_key_paths(const Json& value);
// Drops every entry holding the empty text, at every object depth; arrays
// are not entered and objects left empty stay.
void remove_empty_texts(Json& value);
// Creates missing intermediate objects; a non-object on the way (the root
// included) makes it write nothing.
void set_value_at_path(Json& root, std::string_view path, Json value);

// "provider:model_id", e.g. "local:Qwen3-4B-Q4_K_M".
std::string model_label(const AIConfig& config);

// ---- the language manager ---------------------------------------------------

LanguageStatus language_status_for(const LanguageInfo& language,
                                   const std::filesystem::path& i18n_folder,
                                   const std::set<std::string>& english_keys,
                                   std::string_view current_lang);

// One row per table language, in table order; never fails (an unparsable
// built-in English text gives the empty list).
std::vector<LanguageStatus> list_language_status(std::string_view current_lang);

}  // namespace vk
