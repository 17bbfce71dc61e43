/*
 * Checks the status rows built from the locale files in the i18n folder and, where a language has
 * no file, from its built-in text. The tests put files in the fixture's own folder, ask for the
 * rows and compare the missing keys with the English key paths minus the filled ones. A file that
 * exists decides its language's row even when it is partial or broken, and deleting it brings the
 * built-in text back. The flags are tested apart from each other, since a row can be available but
 * not downloaded, or incomplete with no missing keys listed.
 */
#include <algorithm>

#include "ai_engine/translator/locale_fixture.h"

namespace vk {
namespace {

using LanguageStatusTest = testing_support::LocaleFixture;

// The yardstick for missing keys takes English leaves whether filled or not, while the other
// languages are measured by their filled leaves.
std::set<std::string> english_keys() { return locale_key_paths(*embedded_locale_json("en")); }

// std::set_difference needs both inputs sorted the same way, which std::set gives. The output is
// sorted too, so it can be compared directly with missing_keys, where order counts.
std::vector<std::string> minus(const std::set<std::string>& all, const std::set<std::string>& some) {
  std::vector<std::string> out;
  std::set_difference(all.begin(), all.end(), some.begin(), some.end(), std::back_inserter(out));
  return out;
}

// The reference points into `rows`, so the vector must outlive it. That is why callers keep the
// list in a named variable, or finish using the row within the same expression.
const LanguageStatus& row(const std::vector<LanguageStatus>& rows, std::string_view code) {
  auto it = std::find_if(rows.begin(), rows.end(), [&](const auto& r) { return r.code == code; });
  EXPECT_NE(it, rows.end()) << code;
  return *it;
}

const char* kMeta =
    R"({"auto_generated":true,"chunks_successful":3,"chunks_total":4,"completion_rate":0.949999988079071,)"
    R"("generated_at":"2026-01-02T03:04:05+00:00","key_count":377,"model_used":"local:Qwen3-4B-Q4_K_M",)"
    R"("source_language":"en"})";

TEST_F(LanguageStatusTest, EmptyFolderReportsBuiltInTexts) {
  const auto rows = list_language_status("es");
  ASSERT_EQ(rows.size(), SUPPORTED_LANGUAGES.size());
  const auto english = english_keys();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& r = rows[i];
    const auto& l = SUPPORTED_LANGUAGES[i];
    EXPECT_EQ(r.code, l.code);
    EXPECT_EQ(r.name, l.name);
    EXPECT_EQ(r.native_name, l.native_name);
    // The page shows only the tables it carries until a file is there.
    EXPECT_EQ(r.available, page_carries_language(l.code)) << l.code;
    EXPECT_TRUE(r.embedded);
    EXPECT_FALSE(r.downloaded);
    EXPECT_FALSE(r.meta.has_value());
    EXPECT_EQ(r.is_default, l.code == "es") << l.code;
    // With no file the built-in text is measured by the same rule as a file would be: English
    // leaves minus its filled leaves.
    const auto expected = minus(english, filled_key_paths(*embedded_locale_json(l.code)));
    EXPECT_EQ(r.missing_keys, expected) << l.code;
    EXPECT_EQ(r.incomplete, !expected.empty()) << l.code;
    EXPECT_EQ(r.incomplete, !is_embedded_language(l.code)) << l.code;
  }
  // Row 2 is French, whose built-in text lacks some English keys, so there is a real list to check
  // for order.
  EXPECT_TRUE(std::is_sorted(rows[2].missing_keys.begin(), rows[2].missing_keys.end()));
  // The i18n folder is only looked at, never made.
  EXPECT_FALSE(std::filesystem::exists(i18n_));
}

// The code is compared as it stands, with no case folding or trimming: "EN" and "en " mark no row
// as default, and no other row steps in for them.
TEST_F(LanguageStatusTest, CurrentLanguageMatchesExactly) {
  for (const char* current : {"EN", "", "xx", "en "}) {
    for (const auto& r : list_language_status(current)) EXPECT_FALSE(r.is_default) << current;
  }
  const auto rows = list_language_status("tr");
  EXPECT_EQ(std::count_if(rows.begin(), rows.end(), [](const auto& r) { return r.is_default; }), 1);
  // Turkish is the last row of the table, so a match at the very end is covered.
  EXPECT_TRUE(rows.back().is_default);
}

TEST_F(LanguageStatusTest, DownloadedFileReplacesTheBuiltInText) {
  // A partial file: its missing keys are counted from the file, not from the
  // built-in Russian text, which holds more.
  put("ru", std::string(R"({"_meta":)") + kMeta + R"(,"nav":{"rules":"Правила","settings":""},)"
                R"("app":{"name":null,"tagline":0},"assistant":{"suggestions":"flat"}})");
  const auto rows = list_language_status("ru");
  const auto& ru = row(rows, "ru");
  EXPECT_TRUE(ru.downloaded);
  EXPECT_TRUE(ru.is_default);
  EXPECT_TRUE(ru.incomplete);
  // Null and 0 count as filled, so app.name and app.tagline are present, while the empty
  // nav.settings is missing. The text at assistant.suggestions is a leaf of its own and does not
  // stand for the keys English has below it, such as assistant.suggestions.find_file.
  const auto expected = minus(english_keys(), {"app.name", "app.tagline", "nav.rules"});
  EXPECT_EQ(ru.missing_keys, expected);
  EXPECT_NE(std::find(ru.missing_keys.begin(), ru.missing_keys.end(), "nav.settings"), ru.missing_keys.end());
  EXPECT_NE(std::find(ru.missing_keys.begin(), ru.missing_keys.end(), "assistant.suggestions.find_file"),
            ru.missing_keys.end());
  ASSERT_TRUE(ru.meta.has_value());
  EXPECT_EQ(ru.meta->key_count, 377u);
  EXPECT_EQ(ru.meta->completion_rate, 0.95f);
  EXPECT_EQ(ru.meta->chunks_total, 4u);
  EXPECT_EQ(ru.meta->model_used, "local:Qwen3-4B-Q4_K_M");
  // The page can show it now, from the file.
  EXPECT_TRUE(ru.available);
  // Other rows are untouched by it.
  EXPECT_FALSE(row(rows, "ja").downloaded);
  // Japanese has neither a table in the page nor a file here, so nothing could show it, although
  // its text is built in.
  EXPECT_FALSE(row(rows, "ja").available);
}

// Missing keys are English minus the file, so a path that English lacks cannot make the row
// incomplete. The texts here are plain English copies: the status looks at which keys are filled,
// not at the language they are in.
TEST_F(LanguageStatusTest, CompleteFileWithExtrasIsComplete) {
  Json locale = *embedded_locale_json("en");
  locale["extra"] = {{"not_in_english", "x"}};
  put("nl", locale.dump());
  const auto rows_nl = list_language_status("es");
  const auto& nl = row(rows_nl, "nl");
  EXPECT_TRUE(nl.downloaded);
  EXPECT_FALSE(nl.incomplete);
  EXPECT_TRUE(nl.missing_keys.empty());
  EXPECT_FALSE(nl.meta.has_value());
}

// The metadata is taken whole or not at all: one bad or absent field leaves `meta` empty, while
// the file's texts are still counted as usual.
TEST_F(LanguageStatusTest, UnreadableMetaIsDroppedOnly) {
  struct Case {
    const char* label;
    std::string meta;
  };
  Json short_meta = Json::parse(kMeta);
  short_meta.erase("chunks_successful");
  Json fraction = Json::parse(kMeta);
  // Dumped as 517.0, this is parsed back as a floating-point number, and a count must be an
  // integer even when the fraction is zero.
  fraction["key_count"] = 517.0;
  const Case cases[] = {{"a field missing", short_meta.dump()},
                        {"fractional count", fraction.dump()},
                        {"not an object", R"("meta")"}};
  for (const auto& c : cases) {
    put("pl", R"({"_meta":)" + c.meta + R"(,"nav":{"rules":"Reguły"}})");
    const auto rows_pl = list_language_status("es");
    const auto& pl = row(rows_pl, "pl");
    EXPECT_TRUE(pl.downloaded) << c.label;
    EXPECT_FALSE(pl.meta.has_value()) << c.label;
    EXPECT_EQ(pl.missing_keys, minus(english_keys(), {"nav.rules"})) << c.label;
  }
}

// A file that cannot be read or parsed still counts as downloaded and hides the built-in text. Its
// keys are unknown, so the row is incomplete with an empty missing list; code must therefore test
// `incomplete` rather than an empty list.
TEST_F(LanguageStatusTest, BrokenFileDoesNotFallBack) {
  put("fr", R"({"nav":)");
  put("ja", R"({"nav":)");
  // A folder under the file's name stands for a path that exists but cannot be read as a file.
  std::filesystem::create_directories(i18n_ / "de.json");
  const auto rows = list_language_status("es");
  for (const char* code : {"fr", "de", "ja"}) {
    const auto& r = row(rows, code);
    EXPECT_TRUE(r.downloaded) << code;
    EXPECT_TRUE(r.incomplete) << code;
    EXPECT_TRUE(r.missing_keys.empty()) << code;
    EXPECT_FALSE(r.meta.has_value()) << code;
    // The page still carries French and German; Japanese it cannot load.
    EXPECT_EQ(r.available, std::string_view(code) != "ja") << code;
  }
}

TEST_F(LanguageStatusTest, DeletedFileFallsBackToTheBuiltInText) {
  put("it", "{}");
  // An empty object fills nothing, so the full English key count is missing, more than the
  // built-in Italian text would lack.
  EXPECT_EQ(row(list_language_status("es"), "it").missing_keys.size(), english_keys().size());
  ASSERT_TRUE(delete_translation("it"));
  const auto rows_it = list_language_status("es");
  const auto& it = row(rows_it, "it");
  EXPECT_FALSE(it.downloaded);
  EXPECT_EQ(it.missing_keys, minus(english_keys(), filled_key_paths(*embedded_locale_json("it"))));
}

TEST_F(LanguageStatusTest, RowForAFolderOfTheCallersChoice) {
  const auto folder = home_ / "elsewhere";
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "ko.json") << R"({"a":{"b":"c"}})";
  // Folder, English keys and current code are all passed in, so the row can be worked out from two
  // made-up keys: the file fills a.b, which leaves a.c missing.
  const auto status = language_status_for(*find_language("ko"), folder, {"a.b", "a.c"}, "ko");
  EXPECT_TRUE(status.downloaded);
  EXPECT_TRUE(status.is_default);
  EXPECT_EQ(status.missing_keys, std::vector<std::string>{"a.c"});
}

}  // namespace
}  // namespace vk
