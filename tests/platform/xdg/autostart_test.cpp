#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/file_helpers.h"
#include "platform/xdg/xdg_desktop.h"

namespace vk {
namespace {

class AutostartEntry : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = test_files::make_temp_dir("vk-autostart");
    ::setenv("HOME", dir_.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir_ / "xdg").c_str(), 1);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path dir_;
};

TEST_F(AutostartEntry, LivesUnderAnAbsoluteConfigHomeElseUnderHome) {
  const std::pair<const char*, std::filesystem::path> cases[] = {
      {"/abs/conf", "/abs/conf/autostart/veltrimak.desktop"},
      {"relative/conf", dir_ / ".config/autostart/veltrimak.desktop"},
      {"", dir_ / ".config/autostart/veltrimak.desktop"},
  };
  for (const auto& [config_home, expected] : cases) {
    ::setenv("XDG_CONFIG_HOME", config_home, 1);
    EXPECT_EQ(autostart_entry_path(), expected) << config_home;
  }
}

TEST_F(AutostartEntry, TheServicesSwitchTheEntry) {
  auto desktop = make_xdg_desktop_services();
  ASSERT_TRUE(desktop->set_autostart(true).has_value());
  EXPECT_TRUE(*desktop->autostart_enabled());
  EXPECT_TRUE(std::filesystem::exists(dir_ / "xdg/autostart/veltrimak.desktop"));
  ASSERT_TRUE(desktop->set_autostart(false).has_value());
  EXPECT_FALSE(*desktop->autostart_enabled());
  // Switching off what is already off is no error.
  EXPECT_TRUE(desktop->set_autostart(false).has_value());
}

std::string exec_line_for(const std::filesystem::path& program) {
  EXPECT_TRUE(set_autostart_entry(true, program).has_value());
  std::ifstream entry(autostart_entry_path());
  std::string line;
  while (std::getline(entry, line)) {
    if (line.starts_with("Exec=")) return line.substr(5);
  }
  return {};
}

// The entry is read by the desktop's own parser: odd characters in the
// program's path must come back as the same path.
TEST_F(AutostartEntry, NamesTheProgramExactly) {
  struct Case {
    std::string folder;
    std::string exec;  // the Exec value written, without the folder prefix
  };
  const Case cases[] = {
      {"plain dir", "\"{}/plain dir/prog\""},
      {"dq \"q\" $x `b`", "\"{}/dq \\\\\"q\\\\\" \\\\$x \\\\`b\\\\`/prog\""},
      {"back\\slash", "\"{}/back\\\\\\\\slash/prog\""},
      {"100%", "\"{}/100%%/prog\""},
  };
  for (const Case& c : cases) {
    // Each case is a program of its own: the entry of the one before is not
    // its to replace.
    std::filesystem::remove(autostart_entry_path());
    const auto folder = dir_ / c.folder;
    std::filesystem::create_directories(folder);
    const auto program = folder / "prog";
    std::ofstream(program) << "#!/bin/sh\nprintf '%s' \"$0\" > \"$(dirname \"$0\")/started\"\n";
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    std::string want = c.exec;
    want.replace(want.find("{}"), 2, dir_.string());
    EXPECT_EQ(exec_line_for(program), want) << c.folder;
    // Read back, the entry names this program and no other.
    EXPECT_TRUE(autostart_entry_is_ours(program)) << c.folder;
    EXPECT_FALSE(autostart_entry_is_ours(folder / "prog2")) << c.folder;

    // GLib takes a literal "%%" for the program's own name when it checks
    // that the program exists, so it refuses such an entry; the other
    // characters must survive a real launch.
    if (c.folder.find('%') != std::string::npos) continue;
    const std::string launch = "gio launch '" + autostart_entry_path().string() + "' 2>&1";
    ASSERT_EQ(std::system(launch.c_str()), 0) << c.folder;
    std::string started;
    for (int i = 0; i < 50 && started != program.string(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      std::ifstream in(folder / "started");
      started.assign(std::istreambuf_iterator<char>(in), {});
    }
    EXPECT_EQ(started, program.string()) << c.folder;
  }
}

// Only the program's own entry counts as on and is ever replaced or removed:
// a regular file at the entry's place whose [Desktop Entry] Exec starts this
// program. Anything else there was not made by the program: switching on
// leaves it as it is and says so, as switching off does.
TEST_F(AutostartEntry, OnlyTheProgramsOwnEntryIsReplacedOrTakenAway) {
  const auto bin = dir_ / "bin";
  std::filesystem::create_directories(bin);
  const auto program = bin / "veltrimak";
  std::ofstream(program) << "#!/bin/sh\n";
  std::filesystem::create_symlink(program, dir_ / "linked-veltrimak");
  const std::string p = program.string();
  const std::string big_comment = "# " + std::string(70 * 1024, 'x') + "\n";
  struct Case {
    const char* what;
    std::string entry;  // written at the entry's place; empty: a link, see below
    bool ours;
  };
  const Case cases[] = {
      {"with arguments", "[Desktop Entry]\nType=Application\nExec=" + p + " --hidden\n", true},
      {"blanks around '=', a field code after it",
       "[Desktop Entry]\nExec = \"" + p + "\" %U\nName=Veltrimak\n", true},
      {"a link to the program",
       "[Desktop Entry]\nExec=" + (dir_ / "linked-veltrimak").string() + "\n", true},
      {"another program", "[Desktop Entry]\nExec=/usr/bin/otro-programa\n", false},
      {"a name that only starts alike", "[Desktop Entry]\nExec=" + p + "-viejo\n", false},
      {"the program by name alone", "[Desktop Entry]\nExec=veltrimak\n", false},
      {"the program only in another group",
       "[Desktop Entry]\nExec=/usr/bin/otro\n[Desktop Action x]\nExec=" + p + "\n", false},
      {"two Exec lines", "[Desktop Entry]\nExec=" + p + "\nExec=/usr/bin/otro\n", false},
      {"no Exec", "[Desktop Entry]\nType=Application\n", false},
      {"an unclosed quote", "[Desktop Entry]\nExec=\"" + p + "\n", false},
      {"larger than an entry ever is", "[Desktop Entry]\nExec=" + p + "\n" + big_comment, false},
  };
  const auto entry = dir_ / "xdg/autostart/veltrimak.desktop";
  std::filesystem::create_directories(entry.parent_path());
  const auto read = [](const std::filesystem::path& f) {
    std::ifstream in(f);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  };
  const auto refused_as_not_ours = [&](const Result<void>& switched, const std::string& what) {
    ASSERT_FALSE(switched.has_value()) << what;
    EXPECT_NE(switched.error().find(entry.string() + " no es la entrada de este programa ("),
              std::string::npos)
        << switched.error();
  };
  // Nothing but the entry is left in its folder: no temporary file of a write.
  const auto only_the_entry = [&](const std::string& what) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(entry.parent_path()))
      names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"veltrimak.desktop"}) << what;
  };
  for (const Case& c : cases) {
    for (const bool on : {true, false}) {
      const std::string what = std::string(c.what) + (on ? ", switched on" : ", switched off");
      std::ofstream(entry, std::ios::trunc) << c.entry;
      EXPECT_EQ(autostart_entry_is_ours(program), c.ours) << what;
      EXPECT_EQ(autostart_entry_can_be_written(program).has_value(), c.ours) << what;
      auto switched = set_autostart_entry(on, program);
      if (!c.ours) {
        refused_as_not_ours(switched, what);
        EXPECT_EQ(read(entry), c.entry) << what;
        only_the_entry(what);
      } else if (on) {
        // The program's own entry is written anew, as the program writes it.
        EXPECT_TRUE(switched.has_value()) << what << ": " << switched.error();
        EXPECT_NE(read(entry).find("\nExec=\"" + p + "\"\n"), std::string::npos) << read(entry);
        EXPECT_TRUE(autostart_entry_is_ours(program)) << what;
        only_the_entry(what);
      } else {
        EXPECT_TRUE(switched.has_value()) << what << ": " << switched.error();
        EXPECT_FALSE(autostart_entry_exists()) << what;
      }
    }
  }

  // A link at the place, even to an entry of the program's, and a folder there.
  const auto elsewhere = dir_ / "elsewhere.desktop";
  std::ofstream(elsewhere) << "[Desktop Entry]\nExec=" << p << "\n";
  std::filesystem::remove(entry);
  std::filesystem::create_symlink(elsewhere, entry);
  EXPECT_FALSE(autostart_entry_is_ours(program));
  for (const bool on : {true, false}) {
    refused_as_not_ours(set_autostart_entry(on, program), on ? "a link, switched on" : "a link");
    EXPECT_TRUE(std::filesystem::is_symlink(entry));
    EXPECT_EQ(read(elsewhere), "[Desktop Entry]\nExec=" + p + "\n");
  }
  std::filesystem::remove(entry);
  std::filesystem::create_directory(entry);
  for (const bool on : {true, false}) {
    refused_as_not_ours(set_autostart_entry(on, program), on ? "a folder, switched on" : "a folder");
    EXPECT_TRUE(std::filesystem::is_directory(entry));
  }
  std::filesystem::remove(entry);

  // Nothing there, not even the folder: off is nothing to do, and no error;
  // on writes the entry, and its folder.
  std::filesystem::remove_all(entry.parent_path());
  EXPECT_FALSE(autostart_entry_is_ours(program));
  EXPECT_TRUE(set_autostart_entry(false, program).has_value());
  EXPECT_TRUE(autostart_entry_can_be_written(program).has_value());
  EXPECT_TRUE(set_autostart_entry(true, program).has_value());
  EXPECT_TRUE(autostart_entry_is_ours(program));
  only_the_entry("written where nothing was");
}

}  // namespace
}  // namespace vk
