#include "lib/own_folders.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "scoped_env.h"

namespace vk {
namespace {

namespace fs = std::filesystem;

// The variables the folders come from, unset for each test (which sets
// what it needs) and put back after it.
class OwnFoldersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "vk_own_XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = fs::canonical(pattern);
  }
  void TearDown() override { fs::remove_all(dir_); }

  static void set(const char* name, const fs::path& value) { ::setenv(name, value.c_str(), 1); }

  test::ScopedEnv appdata_{"APPDATA", std::nullopt};
  test::ScopedEnv home_{"HOME", std::nullopt};
  test::ScopedEnv cache_{"XDG_CACHE_HOME", std::nullopt};
  test::ScopedEnv data_{"XDG_DATA_HOME", std::nullopt};
  fs::path dir_;
};

TEST_F(OwnFoldersTest, XdgFoldersFallBackToTheHomeWhenUnsetOrEmpty) {
  set("HOME", "/casa/ana");
  EXPECT_EQ(user_cache_dir(), fs::path("/casa/ana/.cache"));
  EXPECT_EQ(user_data_dir(), fs::path("/casa/ana/.local/share"));
  set("XDG_CACHE_HOME", "");
  set("XDG_DATA_HOME", "");
  EXPECT_EQ(user_cache_dir(), fs::path("/casa/ana/.cache"));
  set("XDG_CACHE_HOME", "/rapido/cache");
  set("XDG_DATA_HOME", "/datos/share");
  EXPECT_EQ(user_cache_dir(), fs::path("/rapido/cache"));
  EXPECT_EQ(web_view_cache_dir(), fs::path("/rapido/cache/com.veltrimak.app"));
  EXPECT_EQ(web_view_data_dir(), fs::path("/datos/share/com.veltrimak.app"));
}

// The data folder under $HOME/.config with the web view's two folders, all
// reached through a link to the home: what a rule on the home holds.
TEST_F(OwnFoldersTest, TheProgramsFoldersAreOwnButTheInboxIsNot) {
  fs::create_directories(dir_ / "casa");
  fs::create_directory_symlink(dir_ / "casa", dir_ / "enlace");
  set("HOME", dir_ / "enlace");
  const OwnFolders own = OwnFolders::current();
  const fs::path home = dir_ / "casa";
  struct Case {
    fs::path path;
    bool own;
  };
  for (const Case& c : {
           Case{home / ".config/Veltrimak", true},
           Case{home / ".config/Veltrimak/rclone.conf", true},
           Case{home / ".config/Veltrimak/.config_key", true},
           Case{home / ".config/Veltrimak/models/m.gguf", true},
           Case{home / ".config/Veltrimak/inbox", false},
           Case{home / ".config/Veltrimak/inbox/foto.jpg", false},
           Case{home / ".config/Veltrimak2/x", false},
           Case{home / ".config", false},
           Case{home / ".cache/com.veltrimak.app/WebKitCache/x", true},
           Case{home / ".local/share/com.veltrimak.app/localstorage", true},
           Case{home / ".cache/otra/x", false},
           Case{home / "Documentos/a.txt", false},
       }) {
    EXPECT_EQ(own.holds(c.path), c.own) << c.path;
  }
  EXPECT_EQ(own.kept_in(home / ".config/Veltrimak"), home / ".config/Veltrimak/inbox");
  EXPECT_EQ(own.kept_in(home / ".cache/com.veltrimak.app"), std::nullopt);
}

// The data folder inside the web view's cache (an odd APPDATA): the cache
// holds the inbox too, so nothing of it is kept.
TEST_F(OwnFoldersTest, AKeptFolderInsideAnotherOwnFolderIsNotKept) {
  const OwnFolders own(
      {{"/c/com.veltrimak.app/Veltrimak", fs::path("/c/com.veltrimak.app/Veltrimak/inbox")},
       {"/c/com.veltrimak.app", std::nullopt}});
  EXPECT_TRUE(own.holds("/c/com.veltrimak.app/Veltrimak/inbox/x"));
  EXPECT_EQ(own.kept_in("/c/com.veltrimak.app/Veltrimak"), std::nullopt);
}

// A tree walked from a link: its paths are judged by where they lead.
TEST_F(OwnFoldersTest, PathsOfATreeAreJudgedUnderItsResolvedTop) {
  fs::create_directories(dir_ / "casa/.config/Veltrimak/inbox");
  fs::create_directory_symlink(dir_ / "casa", dir_ / "enlace");
  set("HOME", dir_ / "casa");
  const OwnFoldersInTree tree(OwnFolders::current(), dir_ / "enlace");
  EXPECT_TRUE(tree.holds(dir_ / "enlace/.config/Veltrimak"));
  EXPECT_TRUE(tree.holds(dir_ / "enlace/.config/Veltrimak/veltrimak.db-wal"));
  EXPECT_FALSE(tree.holds(dir_ / "enlace/.config/Veltrimak/inbox/x"));
  EXPECT_FALSE(tree.holds(dir_ / "enlace/.config"));
  EXPECT_FALSE(tree.holds(dir_ / "enlace"));
  EXPECT_EQ(tree.kept_in(dir_ / "enlace/.config/Veltrimak"),
            dir_ / "enlace/.config/Veltrimak/inbox");
}

}  // namespace
}  // namespace vk
