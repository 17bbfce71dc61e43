#include "lib/rule_folder.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

#include "scoped_env.h"

namespace vk {
namespace {

namespace fs = std::filesystem;

// A home of the test's own, the data folder in its ".config", and links
// that lead out of the home or into its hidden folders.
class RuleFolderTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "vk_rule_folder_XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = fs::canonical(pattern);
    home_ = dir_ / "home";
    data_ = home_ / ".config" / "Veltrimak";
    for (const fs::path& folder : {home_ / "Docs" / ".oculta", home_ / ".ssh", data_ / "inbox",
                                   dir_ / "homes" / "Docs", dir_ / "real-home" / "Docs"})
      fs::create_directories(folder);
    fs::create_directory_symlink("/etc", home_ / "a-etc");
    fs::create_directory_symlink(home_ / ".ssh", home_ / "a-ssh");
    fs::create_directory_symlink(home_ / "Docs", dir_ / "docs-link");
    fs::create_directory_symlink(dir_ / "real-home", dir_ / "linked-home");
    home_env_.set(home_.string());
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  test::ScopedEnv appdata_env_{"APPDATA", std::nullopt};
  test::ScopedEnv home_env_{"HOME", std::nullopt};
  fs::path dir_, home_, data_;
};

TEST_F(RuleFolderTest, DesktopAndOutsideBoundsOfAPath) {
  struct Case {
    std::string path;
    bool desktop;
    bool outside;
  };
  const std::string home = home_.string();
  const Case cases[] = {
      {"", false, false},
      {"/", false, false},
      {"/./", false, false},
      {"Docs", false, false},
      {std::string("/etc\0/x", 7), false, false},
      {data_.string(), false, false},
      {(data_ / "x").string(), false, false},
      {home + "/Docs/../.config/Veltrimak", false, false},
      {(data_ / "inbox").string(), true, false},
      {"/etc", true, false},
      {"/srv/share", true, false},
      {"/home", true, false},
      {home, true, false},
      {home + "/", true, false},
      {dir_.string(), true, false},
      {home + "/.ssh", true, false},
      {home + "/.config/x", true, false},
      {home + "/.cache", true, false},
      {home + "/Docs/../.ssh", true, false},
      {home + "/a-etc", true, false},
      {home + "/a-etc/ssh", true, false},
      {home + "/a-ssh", true, false},
      {(dir_ / "homes" / "Docs").string(), true, false},
      {home + "/Docs", true, true},
      {home + "/Docs/", true, true},
      {home + "/Docs/.oculta", true, true},
      {home + "/./Docs", true, true},
      {home + "/Falta/Dentro", true, true},
      {(dir_ / "docs-link").string(), true, true},
      {"/media", true, false},
      {"/media/ana/USB", true, true},
      {"/media/../etc", true, false},
      {"/run/media/ana/USB", true, true},
      {"/run/media", true, false},
      {"/run/user", true, false},
      {"/mnt", true, false},
      {"/mnt/disco", true, true},
      {"/mntx/disco", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(rule_folder_allowed(c.path, RuleFolderOrigin::Desktop), c.desktop);
    EXPECT_EQ(rule_folder_allowed(c.path, RuleFolderOrigin::Outside), c.outside);
  }
}

// The home and the data folder are judged as they resolve and as the
// environment names them at the time of the call.
TEST_F(RuleFolderTest, TheHomeAndTheDataFolderAreTakenFromTheEnvironmentAsTheyResolve) {
  struct Case {
    std::optional<std::string> home;
    std::optional<std::string> appdata;
    std::string path;
    bool outside;
  };
  const std::string home = home_.string();
  const Case cases[] = {
      // A home reached through a link holds what its real folder holds.
      {(dir_ / "linked-home").string(), std::nullopt, (dir_ / "real-home" / "Docs").string(), true},
      {(dir_ / "linked-home").string(), std::nullopt, (dir_ / "linked-home" / "Docs").string(),
       true},
      {(dir_ / "linked-home").string(), std::nullopt, (dir_ / "real-home").string(), false},
      // A data folder outside the hidden folders: what holds it stays closed.
      {home, home + "/AppData", home + "/AppData", false},
      {home, home + "/AppData", home + "/AppData/Veltrimak", false},
      {home, home + "/AppData", home + "/Docs", true},
      // A home that is the root, or no usable home, opens nothing but the volumes.
      {"/", std::nullopt, "/srv/share", false},
      {"", std::nullopt, home + "/Docs", false},
      {"relativa", std::nullopt, home + "/Docs", false},
      {"/", std::nullopt, "/mnt/disco", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.home.value_or("(unset)") + " " + c.path);
    home_env_.set(c.home);
    appdata_env_.set(c.appdata);
    EXPECT_EQ(rule_folder_allowed(c.path, RuleFolderOrigin::Outside), c.outside);
  }
}

}  // namespace
}  // namespace vk
