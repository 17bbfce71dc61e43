/*
 * Checks how locale files are read, saved, serialised and deleted, on a real folder under the
 * fixture's temporary HOME. The functions take a language code, which has to match a pattern
 * before a path is made from it. Failures come back as results carrying a Spanish message, and the
 * tests compare that message or its fixed beginning. They also look at the disk afterwards, since
 * a refused or failed call must leave what was there and add nothing.
 */
#include "ai_engine/translator/locale_fixture.h"

namespace vk {
namespace {

using LocaleFiles = testing_support::LocaleFixture;

TEST_F(LocaleFiles, CodesOutsideThePatternAreRefusedBeforeAnyFile) {
  // A file one level up that a path trick would reach.
  std::filesystem::create_directories(i18n_);
  // From the i18n folder, "../x" plus ".json" would lead to this file, so its survival shows that
  // the delete call did not follow the code out of the folder.
  std::ofstream(data_ / "x.json") << R"({"a":"b"})";
  std::ofstream(home_ / "victim.json") << "{}";
  for (const char* code : {"../x", "..", "a/b", "/tmp/x", "", "fr.json", "fr ", "é", "fr\\x",
                           "../../victim", "x\ny"}) {
    auto read = read_translation_file(code);
    ASSERT_FALSE(read) << code;
    EXPECT_NE(read.error().find("Código de idioma no válido"), std::string::npos) << read.error();
    auto deleted = delete_translation(code);
    ASSERT_FALSE(deleted) << code;
    // Read and delete give the same message, so the code check is one shared rule and not a side
    // effect of the file operation.
    EXPECT_EQ(deleted.error(), read.error());
    EXPECT_FALSE(save_translation_file(code, "{}")) << code;
    EXPECT_FALSE(translation_on_disk(code)) << code;
  }
  EXPECT_TRUE(std::filesystem::exists(data_ / "x.json"));
  EXPECT_TRUE(std::filesystem::exists(home_ / "victim.json"));
  // An empty folder shows that the refused saves created no file under some altered name.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(i18n_), {}), 0);
  // Codes outside the table but inside the pattern name files in the folder.
  for (const char* code : {"zh-Hant", "pt_BR", "X9"}) EXPECT_TRUE(check_language_code(code)) << code;
}

// Empty texts are dropped at each object depth, inside "_meta" too, so a caller sees them as
// absent keys. The emptied "deep" object stays, and so do 0 and null.
TEST_F(LocaleFiles, ReadKeepsMetaAndDropsEmptyTexts) {
  put("fr", R"({"_meta":{"auto_generated":true,"note":""},"nav":{"rules":"","settings":"Réglages",)"
            R"("deep":{"x":""}},"count":0,"off":null})");
  auto r = read_translation_file("fr");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, Json::parse(R"({"_meta":{"auto_generated":true},"nav":{"settings":"Réglages",)"
                            R"("deep":{}},"count":0,"off":null})"));
}

// The root need not be an object, so callers that want one must check for it. Empty strings inside
// arrays are kept, even those in an object held by the array.
TEST_F(LocaleFiles, ReadAcceptsAnyTopLevelValue) {
  put("ja", R"([1,"",{"a":""}])");
  EXPECT_EQ(*read_translation_file("ja"), Json::parse(R"([1,"",{"a":""}])"));
}

TEST_F(LocaleFiles, ReadErrorsNameTheFile) {
  const std::string path = (i18n_ / "fr.json").string();
  // A missing file is an error even though a built-in French text exists.
  auto missing = read_translation_file("fr");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Error leyendo " + path + ": No such file or directory");

  put("fr", R"({"nav": )");
  auto invalid = read_translation_file("fr");
  ASSERT_FALSE(invalid);
  // rfind with position 0 can match just at the start, so this is a "starts with" test. The
  // parser's own wording after the prefix is left open.
  EXPECT_EQ(invalid.error().rfind("JSON inválido en " + path + ": ", 0), 0u) << invalid.error();
  EXPECT_NE(invalid.error().find("line 1"), std::string::npos) << invalid.error();

  // The bytes 0xFF and 0xFE cannot occur in UTF-8. They get a message of their own instead of the
  // one for invalid JSON.
  put("fr", "{\"nav\":\"\xff\xfe\"}");
  auto bytes = read_translation_file("fr");
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error(), "Error leyendo " + path + ": el contenido no es UTF-8 válido");

  std::filesystem::remove(i18n_ / "fr.json");
  std::filesystem::create_directories(i18n_ / "fr.json");
  auto folder = read_translation_file("fr");
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().rfind("Error leyendo " + path + ": ", 0), 0u) << folder.error();
}

// The content is written as given, with no reformatting and no newline added, and a second save
// replaces the first in full.
TEST_F(LocaleFiles, SaveCreatesTheFolderAndWritesTheBytes) {
  const std::string content = "{\n  \"a\": \"ü\"\n}";
  auto saved = save_translation_file("de", content);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(*saved, i18n_ / "de.json");
  EXPECT_EQ(slurp(*saved), content);
  ASSERT_TRUE(save_translation_file("de", "{}"));
  EXPECT_EQ(slurp(*saved), "{}");
  // Private, like every other file of the data folder.
  EXPECT_EQ(std::filesystem::status(*saved).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // Nothing but the file itself is left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(i18n_), {}), 1);
}

TEST_F(LocaleFiles, SaveFailuresKeepWhatWasThere) {
  std::filesystem::create_directories(data_);
  // A plain file under the folder's name makes creating the folder fail. It has to be removed
  // again before the second half, which needs a real folder there.
  std::ofstream(data_ / "i18n") << "not a folder";
  auto no_folder = save_translation_file("de", "{}");
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error().rfind("Error creando directorio i18n: ", 0), 0u) << no_folder.error();
  EXPECT_EQ(slurp(data_ / "i18n"), "not a folder");

  std::filesystem::remove(data_ / "i18n");
  // A folder where the file should be: the write fails and leaves no
  // temporary file behind.
  std::filesystem::create_directories(i18n_ / "de.json" / "inside");
  auto refused = save_translation_file("de", "{}");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().rfind("Error escribiendo " + (i18n_ / "de.json").string() + ": ", 0), 0u)
      << refused.error();
  EXPECT_TRUE(std::filesystem::exists(i18n_ / "de.json" / "inside"));
  // The one entry is the de.json folder itself; a leftover temporary file would make it two.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(i18n_), {}), 1);
}

// Keys are ordered by byte at each level: "Z" (0x5A), "_" (0x5F), "n" (0x6E), so "_meta" need not
// come first. The text has no newline at its end.
TEST_F(LocaleFiles, SerialisedLocaleIsIndentedAndByteOrdered) {
  Json locale = Json::parse(R"({"nav":{"b":"B","A":"a"},"_meta":{"key_count":2},"Zed":"z"})");
  EXPECT_EQ(serialize_locale(locale),
            "{\n  \"Zed\": \"z\",\n  \"_meta\": {\n    \"key_count\": 2\n  },\n"
            "  \"nav\": {\n    \"A\": \"a\",\n    \"b\": \"B\"\n  }\n}");
}

TEST_F(LocaleFiles, DeleteRefusesEmbeddedLanguages) {
  // The file exists, so the refusal comes from the language and not from a lack of something to
  // delete.
  put("en", "{}");
  for (const char* code : {"en", "es"}) {
    auto r = delete_translation(code);
    ASSERT_FALSE(r) << code;
    EXPECT_EQ(r.error(), "No se pueden eliminar idiomas embebidos (es, en)");
  }
  EXPECT_TRUE(std::filesystem::exists(i18n_ / "en.json"));
}

// Deleting is about the end state: a file that is already absent counts as success, while one that
// cannot be removed is an error.
TEST_F(LocaleFiles, DeleteRemovesTheFileOrSucceedsWithout) {
  EXPECT_TRUE(delete_translation("fr"));  // no folder, no file
  put("fr", "{}");
  put("de", "{}");
  ASSERT_TRUE(translation_on_disk("fr"));
  EXPECT_TRUE(delete_translation("fr"));
  EXPECT_FALSE(translation_on_disk("fr"));
  EXPECT_TRUE(translation_on_disk("de"));

  // A folder with something in it cannot be removed as a single entry. A recursive delete would
  // succeed here and take "inside" with it, which the last check rules out.
  std::filesystem::create_directories(i18n_ / "it.json" / "inside");
  auto r = delete_translation("it");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("Error eliminando " + (i18n_ / "it.json").string() + ": ", 0), 0u)
      << r.error();
  EXPECT_TRUE(std::filesystem::exists(i18n_ / "it.json" / "inside"));
}

TEST_F(LocaleFiles, DeleteOfALinkLeavesItsTarget) {
  std::filesystem::create_directories(i18n_);
  std::ofstream(home_ / "elsewhere.json") << "{}";
  std::filesystem::create_symlink(home_ / "elsewhere.json", i18n_ / "pl.json");
  EXPECT_TRUE(translation_on_disk("pl"));
  EXPECT_TRUE(delete_translation("pl"));
  // is_symlink looks at the link itself. exists() follows links, so it would also report a
  // dangling link as gone.
  EXPECT_FALSE(std::filesystem::is_symlink(i18n_ / "pl.json"));
  EXPECT_TRUE(std::filesystem::exists(home_ / "elsewhere.json"));
}

}  // namespace
}  // namespace vk
