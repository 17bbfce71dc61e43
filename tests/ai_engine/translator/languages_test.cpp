/*
 * Checks the language table, the locale texts built into the program and the page's own JSON
 * tables against one another. The page's tables are read from the source tree through
 * VK_SOURCE_DIR, so that folder must be there when the tests run. Key sets show which texts a
 * language has, and the flattened leaves let its texts be compared with the English ones path by
 * path. The order of the languages matters, because rows are looked up by index here and in other
 * tests.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "ai_engine/translator/translator.h"

namespace vk {
namespace {

// Adding or moving a language means changing this list and the fixed indexes used below, such as 9
// for Arabic and 14 for Turkish.
const std::vector<std::string> kTableCodes = {"es", "en", "fr", "de", "pt", "it", "zh", "ja",
                                              "ru", "ar", "hi", "ko", "nl", "pl", "tr"};

Json parse_file(const std::string& relative) {
  std::ifstream in(std::string(VK_SOURCE_DIR) + "/" + relative, std::ios::binary);
  return Json::parse(in);
}

// Every leaf value by key path, for comparing texts across languages.
void leaves(const Json& v, const std::string& prefix, std::map<std::string, Json>& out) {
  // Walks objects depth first and joins the keys with dots: "app" at the root becomes "app.name"
  // one level down. Arrays are stored whole as one leaf, and an empty object adds nothing. A
  // "_meta" section would be walked like the rest, which is no matter for the built-in texts, as
  // they have none.
  for (const auto& [k, x] : v.items()) {
    const std::string p = prefix.empty() ? k : prefix + "." + k;
    if (x.is_object())
      leaves(x, p, out);
    else
      out[p] = x;
  }
}

TEST(LanguageTable, RowsInManagerOrder) {
  std::vector<std::string> codes;
  for (const auto& l : SUPPORTED_LANGUAGES) codes.emplace_back(l.code);
  EXPECT_EQ(codes, kTableCodes);
  EXPECT_EQ(SUPPORTED_LANGUAGES[9].name, "Arabic");
  EXPECT_EQ(SUPPORTED_LANGUAGES[9].native_name, "العربية");
  EXPECT_EQ(SUPPORTED_LANGUAGES[10].native_name, "हिन्दी");
  EXPECT_EQ(SUPPORTED_LANGUAGES[14].native_name, "Türkçe");
  ASSERT_NE(find_language("ko"), nullptr);
  EXPECT_EQ(find_language("ko")->name, "Korean");
  EXPECT_EQ(find_language("KO"), nullptr);
  // "e" begins several codes, so this shows that a lookup needs the whole code and not just a
  // prefix.
  EXPECT_EQ(find_language("e"), nullptr);
}

TEST(LanguageTable, OnlySpanishAndEnglishAreEmbedded) {
  for (const auto& l : SUPPORTED_LANGUAGES)
    EXPECT_EQ(is_embedded_language(l.code), l.code == "es" || l.code == "en") << l.code;
  EXPECT_FALSE(is_embedded_language("ES"));
}

// The languages the page can show without a file are the tables its bundle
// is built from.
TEST(LanguageTable, ThePageCarriesExactlyTheTablesItIsBuiltWith) {
  // Comparing the two answers catches both a table added without updating the code and a code
  // listed without its table.
  for (const auto& l : SUPPORTED_LANGUAGES) {
    const auto table =
        std::filesystem::path(VK_SOURCE_DIR) / "web/src/locales" / (std::string(l.code) + ".json");
    EXPECT_EQ(page_carries_language(l.code), std::filesystem::exists(table)) << l.code;
  }
  EXPECT_FALSE(page_carries_language("FR"));
}

TEST(BuiltInLocales, OnePerTableCodeWithoutMeta) {
  for (std::size_t i = 0; i < SUPPORTED_LANGUAGES.size(); ++i) {
    // The two arrays run in step: entry i of one belongs to entry i of the other, so they have to
    // be reordered together.
    EXPECT_EQ(BUILT_IN_LOCALES[i].code, SUPPORTED_LANGUAGES[i].code);
    auto parsed = embedded_locale_json(SUPPORTED_LANGUAGES[i].code);
    ASSERT_TRUE(parsed) << parsed.error();
    ASSERT_TRUE(parsed->is_object());
    EXPECT_FALSE(parsed->contains("_meta"));
  }
}

TEST(BuiltInLocales, AreThePagesOwnTables) {
  for (const char* code : {"en", "es", "fr", "de", "pt", "it"}) {
    // Parsed values are compared, so spacing and key order may differ, but a changed text or key
    // may not.
    EXPECT_EQ(*embedded_locale_json(code), parse_file(std::string("web/src/locales/") + code + ".json"))
        << code;
  }
}

TEST(BuiltInLocales, EnglishAndSpanishCompleteOthersShareOneSubset) {
  const auto english = locale_key_paths(*embedded_locale_json("en"));
  EXPECT_EQ(filled_key_paths(*embedded_locale_json("es")), english);
  const auto french = filled_key_paths(*embedded_locale_json("fr"));
  EXPECT_LT(french.size(), english.size());
  // std::includes needs sorted ranges, which the sets are. With the size check above it, this
  // makes the French keys a proper subset of the English ones.
  EXPECT_TRUE(std::includes(english.begin(), english.end(), french.begin(), french.end()));
  for (const auto& l : SUPPORTED_LANGUAGES) {
    if (is_embedded_language(l.code)) continue;
    // The same key set, and nothing left empty, so every one of the 13
    // reports the same missing keys until a file completes it.
    const auto keys = locale_key_paths(*embedded_locale_json(l.code));
    // French serves as the pattern for the other languages that are not embedded. A key added to
    // one of their texts must be added to the rest as well.
    EXPECT_EQ(keys, french) << l.code;
    EXPECT_EQ(filled_key_paths(*embedded_locale_json(l.code)), keys) << l.code;
  }
}

TEST(BuiltInLocales, OurTablesAreTranslatedAndKeepPlaceholders) {
  std::map<std::string, Json> english;
  leaves(*embedded_locale_json("en"), "", english);
  for (const char* code : {"zh", "ja", "ru", "ar", "hi", "ko", "nl", "pl", "tr"}) {
    std::map<std::string, Json> own;
    leaves(*embedded_locale_json(code), "", own);
    std::size_t same = 0;
    for (const auto& [path, text] : own) {
      const std::string& mine = text.get_ref<const std::string&>();
      // at() throws on a path that English lacks, and get_ref throws on a leaf that is not a
      // string, so a stray key or a number also fails the test.
      const std::string& en = english.at(path).get_ref<const std::string&>();
      if (mine == en) ++same;
      // An interpolation the page fills in must survive translation.
      for (std::size_t at = en.find("{{"); at != std::string::npos; at = en.find("{{", at + 2)) {
        // Cuts out the slot with both pairs of braces. In "Hi {{name}}!" `at` is 3 and the closing
        // braces start at 9, so 9 + 2 - 3 = 8 characters give "{{name}}". The search then goes on
        // two characters further, which finds later slots in the same text.
        const std::string slot = en.substr(at, en.find("}}", at) + 2 - at);
        EXPECT_NE(mine.find(slot), std::string::npos) << code << " " << path << " lacks " << slot;
      }
    }
    // Names such as "Veltrimak", "OpenAI" or "rclone" stay as they are;
    // anything near a copy of the English table is no translation.
    EXPECT_LT(same * 5, own.size()) << code << ": " << same << " texts equal the English";
  }
}

// The refused code is repeated unchanged at the end of the message, with no trimming or change of
// case.
TEST(BuiltInLocales, UnknownCodeIsRefused) {
  for (const char* code : {"EN", "xx", "", "eng", "en "}) {
    auto r = embedded_locale_json(code);
    ASSERT_FALSE(r) << code;
    EXPECT_EQ(r.error(), std::string("No hay JSON embebido para el idioma: ") + code);
  }
}

// The label joins the provider's text and the model id with a colon, the same shape as
// `model_used` in a file's metadata. The first check rests on the defaults of AIConfig, so a new
// default model changes it.
TEST(ModelLabel, ProviderTextAndModel) {
  AIConfig config;
  EXPECT_EQ(model_label(config), "local:Qwen3-4B-Q4_K_M");
  config.provider = AIProvider::DeepSeek;
  config.model_id = "deepseek-chat";
  EXPECT_EQ(model_label(config), "deepseek:deepseek-chat");
}

}  // namespace
}  // namespace vk
