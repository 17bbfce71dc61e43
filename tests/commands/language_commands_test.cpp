/*
 * Runs the language commands through the dispatcher against translation files that each test
 * writes into a temp data folder. The tests cover the status table, reading, deleting and the
 * argument checks. Arguments go in as JSON text, and an answer comes back as JSON text or as an
 * error text meant for the page.
 */
#include <fstream>

#include "commands/command_fixture.h"

namespace vk {
namespace {

class LanguageCommands : public testing_support::CommandFixture {
 protected:
  std::filesystem::path i18n() const { return dir_ / ".config" / "Veltrimak" / "i18n"; }
  // The folder is created first because a file stream does not make missing directories. The
  // stream is a temporary, so the text is flushed and closed before the command under test looks
  // for it.
  void put(const std::string& code, const std::string& text) {
    std::filesystem::create_directories(i18n());
    std::ofstream(i18n() / (code + ".json"), std::ios::binary) << text;
  }
};

TEST_F(LanguageCommands, StatusListsTheTableInOrder) {
  // One translated key is enough to count as downloaded, but leaves the language incomplete.
  put("de", R"({"nav":{"rules":"Regeln"}})");
  auto answer = call("list_language_status", R"({"currentLang":"de"})");
  ASSERT_TRUE(answer) << answer.error();
  const Json rows = Json::parse(*answer);
  // ASSERT guards the fixed row numbers used below.
  ASSERT_EQ(rows.size(), 15u);
  EXPECT_EQ(rows[0]["code"], "es");
  EXPECT_EQ(rows[14]["code"], "tr");
  EXPECT_EQ(rows[14]["native_name"], "Türkçe");
  const Json& de = rows[3];
  EXPECT_EQ(de["code"], "de");
  EXPECT_EQ(de["downloaded"], true);
  EXPECT_EQ(de["is_default"], true);
  // The file has no `_meta` section, and that is told as null rather than as an empty object.
  EXPECT_TRUE(de["meta"].is_null());
  EXPECT_EQ(de["incomplete"], true);
  // Missing keys are dotted paths, so {"nav":{"rules":...}} covers "nav.rules", which must not be
  // listed.
  EXPECT_EQ(std::find(de["missing_keys"].begin(), de["missing_keys"].end(), "nav.rules"),
            de["missing_keys"].end());
  // This row is complete although the test wrote no file for it.
  EXPECT_EQ(rows[1]["incomplete"], false);
  EXPECT_EQ(rows[1]["missing_keys"], Json::array());
  // The record's own field order, compact.
  EXPECT_EQ(answer->rfind(R"([{"code":"es","name":"Spanish","native_name":"Español","available":true,)", 0), 0u);
}

TEST_F(LanguageCommands, ReadAnswersTheFileWithoutEmptyTexts) {
  // The empty `settings` must vanish from the answer, while `_meta` passes through and the Chinese
  // text stays unescaped.
  put("zh", R"({"_meta":{"x":1},"nav":{"rules":"规则","settings":""}})");
  auto answer = call("read_translation_file", R"({"langCode":"zh"})");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, R"({"_meta":{"x":1},"nav":{"rules":"规则"}})");
}

TEST_F(LanguageCommands, ErrorsReachThePageUnchanged) {
  const std::string fr = (i18n() / "fr.json").string();
  auto missing = call("read_translation_file", R"({"langCode":"fr"})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Error leyendo " + fr + ": No such file or directory");

  auto embedded = call("delete_translation", R"({"langCode":"es"})");
  ASSERT_FALSE(embedded);
  EXPECT_EQ(embedded.error(), "No se pueden eliminar idiomas embebidos (es, en)");

  std::filesystem::create_directories(i18n());
  // A real file one level above the folder is what "../x" would reach. Without the check on the
  // code both commands would find it, so the errors must come from the check and the file must
  // survive.
  std::ofstream(i18n().parent_path() / "x.json") << "{}";
  for (const char* command : {"read_translation_file", "delete_translation"}) {
    auto r = call(command, R"({"langCode":"../x"})");
    ASSERT_FALSE(r) << command;
    EXPECT_NE(r.error().find("no válido"), std::string::npos) << r.error();
  }
  EXPECT_TRUE(std::filesystem::exists(i18n().parent_path() / "x.json"));
}

TEST_F(LanguageCommands, DeleteAnswersNull) {
  put("hi", "{}");
  auto answer = call("delete_translation", R"({"langCode":"hi"})");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, "null");
  EXPECT_FALSE(std::filesystem::exists(i18n() / "hi.json"));
  // Deleting a translation that is already gone is a success, not an error.
  auto again = call("delete_translation", R"({"langCode":"hi"})");
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, "null");
}

TEST_F(LanguageCommands, ArgumentsAreTexts) {
  // In turn: a missing argument, a number, the wrong spelling of the name, and null. Each error
  // has to name its command.
  const std::pair<const char*, const char*> calls[] = {
      {"list_language_status", "{}"},
      {"list_language_status", R"({"currentLang":1})"},
      {"read_translation_file", R"({"lang_code":"fr"})"},
      {"delete_translation", R"({"langCode":null})"},
  };
  for (const auto& [command, args] : calls) {
    auto r = call(command, args);
    ASSERT_FALSE(r) << command << " " << args;
    EXPECT_NE(r.error().find(command), std::string::npos) << r.error();
  }
}

}  // namespace
}  // namespace vk
