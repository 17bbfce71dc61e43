/*
 * Checks where the program keeps its data, how the password for rclone.conf is made and read back,
 * and where the rclone binary is looked for. The data folder follows the environment, so the
 * DataFolder tests point APPDATA at a temporary folder and find each file below it. The first
 * request for a password creates the key file and later ones read it. The failure tests hold to
 * one rule: a key that exists but cannot be read is an error and is never replaced.
 */
#include "lib/app_paths.h"
#include "rclone/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "crypto/crypto.h"
#include "rclone/support.h"

namespace vk {
namespace {

using test::ScopedEnv;
using test::TempDir;

struct DataDirCase {
  const char* name;
  std::optional<std::string> appdata;
  std::optional<std::string> home;
  std::string expected;
};

// APPDATA gives its own Veltrimak folder, HOME one below .config, and without either the current
// folder is used. A value that is not valid UTF-8 counts as not set, so the next one in line
// decides.
TEST(GetDataDir, FollowsAppdataThenHomeThenCurrentFolder) {
  // The byte \xff never occurs in UTF-8, and \xc3 opens a two-byte character that does not follow.
  // Blanks are kept: " /srv/x " leads to " /srv/x /Veltrimak".
  const DataDirCase cases[] = {
      {"appdata wins", "/srv/appdata", "/home/ana", "/srv/appdata/Veltrimak"},
      {"home only", std::nullopt, "/home/ana", "/home/ana/.config/Veltrimak"},
      {"neither", std::nullopt, std::nullopt, "./Veltrimak"},
      {"non-UTF-8 appdata is skipped", std::string("/srv/\xff\xfe"), "/home/ana",
       "/home/ana/.config/Veltrimak"},
      {"non-UTF-8 home is skipped", std::nullopt, std::string("/home/\xc3"), "./Veltrimak"},
      {"value used unchanged", std::string(" /srv/x "), "/home/ana", " /srv/x /Veltrimak"},
  };
  for (const auto& c : cases) {
    ScopedEnv appdata("APPDATA", c.appdata);
    ScopedEnv home("HOME", c.home);
    EXPECT_EQ(get_data_dir(), std::filesystem::path(c.expected)) << c.name;
  }
}

class DataFolder : public testing::Test {
 protected:
  // Must stay the first member: the initializers below read it, and members are destroyed in
  // reverse, so the folder outlives the variable that names it.
  TempDir temp;
  ScopedEnv appdata{"APPDATA", temp.path().string()};
  std::filesystem::path data = temp / "Veltrimak";
  std::filesystem::path key_file = data / ".config_key";
};

TEST_F(DataFolder, EnsureDataDirsCreatesEverySubFolder) {
  test::LogCapture log;
  ASSERT_TRUE(ensure_data_dirs().has_value());
  for (const char* sub : {"inbox", ".durazazoz_ivaverev", "models", "i18n"})
    EXPECT_TRUE(std::filesystem::is_directory(data / sub)) << sub;
  EXPECT_NE(test::line_with(log.text(), "Directorios de datos verificados en " + data.string()),
            "");
  EXPECT_TRUE(ensure_data_dirs().has_value()) << "existing folders are no error";
}

TEST_F(DataFolder, EnsureDataDirsStopsAtFirstFailure) {
  // A plain file takes the place of the first folder, so creating it fails, and the missing others
  // show that the work stopped there.
  test::write_file(data / "inbox", "not a folder");
  auto result = ensure_data_dirs();
  ASSERT_FALSE(result.has_value());
  EXPECT_FALSE(result.error().empty());
  for (const char* sub : {".durazazoz_ivaverev", "models", "i18n"})
    EXPECT_FALSE(std::filesystem::exists(data / sub)) << sub;
}

TEST_F(DataFolder, RcloneConfigLiesInDataFolder) {
  EXPECT_EQ(get_rclone_config_path(), data / "rclone.conf");
  EXPECT_EQ(get_rclone_config_path_text(), (data / "rclone.conf").string());
}

TEST_F(DataFolder, FirstPasswordIsGeneratedStoredEncryptedAndPrivate) {
  test::LogCapture log;
  auto password = get_config_password();
  ASSERT_TRUE(password.has_value()) << password.error();
  // 32 hexadecimal digits carry 16 bytes, or 128 bits.
  EXPECT_EQ(password->size(), 32u);
  EXPECT_TRUE(std::all_of(password->begin(), password->end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
  })) << *password;

  std::string stored = test::read_file(key_file);
  EXPECT_TRUE(stored.starts_with("ENC:")) << stored;
  EXPECT_EQ(stored.find('\n'), std::string::npos);
  EXPECT_EQ(decrypt_value(stored), *password);
  struct stat info {};
  ASSERT_EQ(stat(key_file.c_str(), &info), 0);
  // The mask drops the file type and leaves the permission bits; 0600 lets just the owner read and
  // write.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(data), {}), 1)
      << "no temporary file left behind";

  std::string text = log.text();
  EXPECT_NE(test::line_with(text, "Contraseña de cifrado generada para rclone.conf"), "");
  EXPECT_EQ(text.find(*password), std::string::npos) << "the password must never be logged";

  EXPECT_EQ(get_config_password(), password) << "later calls read the stored key";
}

// The threads race for a key that does not exist yet. Were a caller to keep a password that
// another thread then overwrote, what it encrypted could not be opened with the stored one.
TEST_F(DataFolder, ConcurrentFirstCallsAgreeOnTheStoredPassword) {
  constexpr int kThreads = 8;
  std::vector<Result<std::string>> results(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&results, i] { results[i] = get_config_password(); });
  // Each thread writes its own element of a vector sized beforehand, so no lock is needed, but the
  // results may be read only after the joins.
  for (auto& t : threads) t.join();
  const std::string stored = decrypt_value(test::read_file(key_file));
  for (const auto& r : results) {
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(*r, stored);
  }
}

TEST_F(DataFolder, StoredKeyFileIsReadAsItIs) {
  struct Case {
    const char* name;
    std::string content;
    std::string expected;
  };
  // White space around the text is dropped, also U+3000 and U+00A0, while the blank inside "mi
  // clave" stays. An empty file gives an empty password and not a new one, and plain text is not
  // turned into the encrypted form.
  const Case cases[] = {
      {"plain text typed with a line break", "mi-clave\n", "mi-clave"},
      {"windows line break and blanks", "  mi-clave \r\n", "mi-clave"},
      {"Unicode white space", "\xe3\x80\x80mi clave\xc2\xa0", "mi clave"},
      {"empty file", "", ""},
      {"encrypted form", encrypt_value("secreto"), "secreto"},
  };
  for (const auto& c : cases) {
    test::write_file(key_file, c.content);
    auto password = get_config_password();
    ASSERT_TRUE(password.has_value()) << c.name << ": " << password.error();
    EXPECT_EQ(*password, c.expected) << c.name;
    EXPECT_EQ(test::read_file(key_file), c.content) << c.name << ": nothing is rewritten";
  }
}

TEST_F(DataFolder, UnreadableKeyFileIsAnErrorAndNotReplaced) {
  std::filesystem::create_directories(key_file);
  auto as_folder = get_config_password();
  ASSERT_FALSE(as_folder.has_value());
  EXPECT_TRUE(as_folder.error().starts_with("Error leyendo config_key: ")) << as_folder.error();
  EXPECT_TRUE(std::filesystem::is_directory(key_file));

  // The empty folder has to go before a file can take its name.
  std::filesystem::remove(key_file);
  test::write_file(key_file, "clave\xff");
  auto not_text = get_config_password();
  ASSERT_FALSE(not_text.has_value());
  EXPECT_TRUE(not_text.error().starts_with("Error leyendo config_key: ")) << not_text.error();
  EXPECT_EQ(test::read_file(key_file), "clave\xff");
}

TEST_F(DataFolder, DataFolderThatCannotBeCreatedIsReported) {
  test::write_file(data, "a file where the data folder should be");
  auto password = get_config_password();
  ASSERT_FALSE(password.has_value());
  EXPECT_TRUE(password.error().starts_with("Error creando directorio: ")) << password.error();
}

TEST_F(DataFolder, KeyFileThatCannotBeWrittenIsReported) {
  if (geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
  std::filesystem::create_directories(data);
  chmod(data.c_str(), 0500);
  auto password = get_config_password();
  // The right to write is given back before the ASSERT, which could leave the test early with a
  // folder that cannot be cleared.
  chmod(data.c_str(), 0700);
  ASSERT_FALSE(password.has_value());
  EXPECT_TRUE(password.error().starts_with("Error guardando config_key: ")) << password.error();
  EXPECT_FALSE(std::filesystem::exists(key_file));
}

TEST_F(DataFolder, KeyThatCannotBeLookedAtIsNeverReplaced) {
  if (geteuid() == 0) GTEST_SKIP() << "root looks into any folder";
  test::write_file(key_file, "clave-existente");
  chmod(data.c_str(), 0600);  // no search right: the key's metadata cannot be read
  // If "cannot be looked at" were taken for "not there", a new password would be made and whatever
  // the old one encrypted would be lost.
  auto password = get_config_password();
  chmod(data.c_str(), 0700);
  ASSERT_FALSE(password.has_value());
  EXPECT_TRUE(password.error().starts_with("Error leyendo config_key: ")) << password.error();
  EXPECT_EQ(test::read_file(key_file), "clave-existente");
}

TEST(FindRcloneBinary, LooksInBinBesideProgramOrTwoLevelsAboveBuildFolder) {
  TempDir temp;
  const auto root = temp.path();
  test::write_file(root / "bin" / "rclone", "");
  struct Case {
    std::filesystem::path program_dir;
    std::filesystem::path expected;
  };
  // From root/target/release two levels up is root, whose bin holds the file. The build folder
  // must be named exactly release or debug, so "other" and "Release" fall back to the bare name.
  const Case cases[] = {
      {root / "target" / "release", root / "bin" / "rclone"},
      {root / "target" / "debug", root / "bin" / "rclone"},
      {root, root / "bin" / "rclone"},
      {root / "target" / "other", "rclone"},
      {root / "release", "rclone"},  // two levels up is above the tree
      {root / "target" / "Release", "rclone"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(find_rclone_binary_from(c.program_dir), c.expected) << c.program_dir;
}

TEST(FindRcloneBinary, FallsBackToBareNameForThisTestProgram) {
  EXPECT_EQ(find_rclone_binary(), std::filesystem::path("rclone"));
}

}  // namespace
}  // namespace vk
