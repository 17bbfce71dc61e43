/*
 * Checks which files a folder walk offers for sending, by building a small tree under a temporary
 * HOME and comparing the relative paths that come back under different filter presets. The fixture
 * points HOME and APPDATA into that tree before a walk starts, so the program's own data folder
 * lies inside the folder being walked. Results are sorted before they are compared, so the tests
 * don't depend on the order of the walk.
 */
#include "lib/folder_walk.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "scoped_env.h"

namespace vk {
namespace {

namespace fs = std::filesystem;

class FolderWalkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "vk_walk_XXXXXX").string();
    // mkdtemp writes the final name over the X's in place, so the pattern has to be a mutable
    // string.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = fs::canonical(pattern);
    ::setenv("HOME", (dir_ / "home").c_str(), 1);
    ::setenv("APPDATA", (dir_ / "home/appdata").c_str(), 1);
    fs::create_directories(dir_ / "home/appdata/Veltrimak/inbox");
  }
  void TearDown() override { fs::remove_all(dir_); }

  void file(const std::string& relative, std::string_view content = "x") {
    const fs::path path = top() / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
  }
  fs::path top() const { return dir_ / "home"; }

  std::vector<std::string> sent(const std::string& preset) const {
    std::vector<std::string> relatives;
    for (const SendableFile& f : sendable_files(top(), WatchFilter{preset, {}})) {
      // Checked for each file of each listing: the absolute path must be the walked folder joined
      // with the relative one.
      EXPECT_EQ(f.path, top() / f.relative);
      relatives.push_back(f.relative);
    }
    std::sort(relatives.begin(), relatives.end());
    return relatives;
  }

  // Constructed before SetUp runs, so the variables start out unset there and the values set by
  // SetUp come after.
  test::ScopedEnv home_{"HOME", std::nullopt};
  test::ScopedEnv appdata_{"APPDATA", std::nullopt};
  test::ScopedEnv cache_{"XDG_CACHE_HOME", std::nullopt};
  test::ScopedEnv data_{"XDG_DATA_HOME", std::nullopt};
  fs::path dir_;
};

// What a folder copy sends is what the watchers would report: the filter's
// verdict on each file's absolute path, regular files only, nothing of the
// program's own folders but the inbox.
TEST_F(FolderWalkTest, AFolderCopySendsWhatTheWatchFilterPasses) {
  for (const char* name :
       {"src/main.c", "node_modules/x/index.js", ".git/HEAD", "Thumbs.db", "docs/~$doc.docx",
        "docs/.~lock.a.odt#", "build/out.o", "buildings/plan.txt", "fotos/a.jpg",
        "appdata/Veltrimak/veltrimak.db", "appdata/Veltrimak/inbox/recibido.pdf", "notas\xff.txt"})
    file(name);
  // A link to a file, a link to a folder and a named pipe: none of them may show up in the lists
  // below.
  fs::create_symlink(top() / "src/main.c", top() / "enlace.c");
  fs::create_directory_symlink("/usr/share/doc", top() / "doc-enlace");
  ASSERT_EQ(::mkfifo((top() / "tubo").c_str(), 0600), 0);

  const std::vector<std::string> everything = {"appdata/Veltrimak/inbox/recibido.pdf",
                                               "buildings/plan.txt", "fotos/a.jpg", "notas\xff.txt",
                                               "src/main.c"};
  // Of the twelve files made above, eight are expected even with no preset; Thumbs.db, the two
  // office lock files and veltrimak.db are left out regardless.
  std::vector<std::string> with_lock_and_build = everything;
  for (const char* more : {".git/HEAD", "build/out.o", "node_modules/x/index.js"})
    with_lock_and_build.push_back(more);
  std::sort(with_lock_and_build.begin(), with_lock_and_build.end());

  EXPECT_EQ(sent("none"), with_lock_and_build);
  // "/build" is a plain substring: "buildings" goes too.
  EXPECT_EQ(sent("developer"),
            (std::vector<std::string>{"appdata/Veltrimak/inbox/recibido.pdf", "fotos/a.jpg",
                                      "notas\xff.txt", "src/main.c"}));
  EXPECT_EQ(sent("photography"), std::vector<std::string>{"fotos/a.jpg"});
}

TEST_F(FolderWalkTest, SizesAreTheFilesOwnAndAMissingFolderSendsNothing) {
  file("a/grande.bin", std::string(5000, 'g'));
  // The walk starts at "a", so the relative path is "grande.bin" and not "a/grande.bin".
  const auto files = sendable_files(top() / "a", WatchFilter{"none", {}});
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files.front().relative, "grande.bin");
  EXPECT_EQ(files.front().size, 5000u);
  EXPECT_TRUE(sendable_files(top() / "nada", WatchFilter{"none", {}}).empty());
}

}  // namespace
}  // namespace vk
