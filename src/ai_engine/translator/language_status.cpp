#include <sys/stat.h>

#include <algorithm>

#include "ai_engine/translator/translator.h"

namespace vk {

LanguageStatus language_status_for(const LanguageInfo& language,
                                   const std::filesystem::path& i18n_folder,
                                   const std::set<std::string>& english_keys,
                                   std::string_view current_lang) {
  LanguageStatus status;
  status.code = language.code;
  status.name = language.name;
  status.native_name = language.native_name;
  // Every language has a built-in text (the base of a repair), but the page
  // can show only those it carries and those with a readable file.
  status.embedded = true;
  status.is_default = language.code == current_lang;

  const auto file = locale_file_in(i18n_folder, language.code);
  struct stat info {};
  status.downloaded = ::stat(file.c_str(), &info) == 0;

  // A file that is there but unreadable does not fall back to the built-in
  // text: the row must show that the file on disk is broken.
  auto content = status.downloaded ? read_locale_file(file) : embedded_locale_json(language.code);
  status.available =
      page_carries_language(language.code) || (status.downloaded && content.has_value());
  if (!content) {
    status.incomplete = true;
    return status;
  }
  if (content->is_object()) {
    if (auto it = content->find("_meta"); it != content->end()) {
      if (auto meta = translation_meta_from_value(*it)) status.meta = std::move(*meta);
    }
  }
  const auto filled = filled_key_paths(*content);
  // Both sets are ordered by bytes, so the difference comes out sorted.
  std::set_difference(english_keys.begin(), english_keys.end(), filled.begin(), filled.end(),
                      std::back_inserter(status.missing_keys));
  status.incomplete = !status.missing_keys.empty();
  return status;
}

std::vector<LanguageStatus> list_language_status(std::string_view current_lang) {
  const auto folder = i18n_dir();
  auto english = embedded_locale_json("en");
  if (!english) return {};
  const auto english_keys = locale_key_paths(*english);
  std::vector<LanguageStatus> rows;
  rows.reserve(SUPPORTED_LANGUAGES.size());
  for (const auto& language : SUPPORTED_LANGUAGES)
    rows.push_back(language_status_for(language, folder, english_keys, current_lang));
  return rows;
}

}  // namespace vk
