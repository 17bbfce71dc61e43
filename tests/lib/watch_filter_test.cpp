/*
 * Tables of cases for the watch filter: which paths a preset and a list of custom patterns hold
 * back. Each FilterCase names a path that the fixture really creates in a fresh temp folder, or
 * leaves absent, because the answer can depend on what is on disk. Decides then compares
 * is_filtered with the expected value. The last test asks filters_everything_below about plain
 * path strings instead, without the fixture.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "lib/watch_filter.h"
#include "watcher/support.h"

namespace vk {
namespace {

namespace fs = std::filesystem;

// Missing stands for a path that is already gone when the filter is asked, so the filter cannot
// tell a file from a folder.
enum class Node { File, Folder, Missing };

struct FilterCase {
  std::string preset;
  std::vector<std::string> excludes;
  std::string path;  // below the temp folder
  Node node;
  bool filtered;
};

// GoogleTest finds this by argument lookup and uses it to show the parameter, so it has to stay in
// the namespace of FilterCase. An empty preset is spelled out, and PrintToString keeps the "\r" of
// "Icon\r" visible.
void PrintTo(const FilterCase& c, std::ostream* os) { *os << (c.preset.empty() ? "(empty)" : c.preset) << " " << ::testing::PrintToString(c.path); }

class WatchFilterTest : public ::testing::TestWithParam<FilterCase> {
 protected:
  // The full path, this prefix included, reaches the filter, so the prefix must not contain a word
  // that the cases search for.
  void SetUp() override { dir_ = test::make_temp_dir("vk_filter_"); }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path make(const FilterCase& c) {
    const fs::path path = dir_ / c.path;
    if (c.node == Node::Missing) return path;
    // A file needs its parents first: "app/src/main.cpp" makes app/src here and the file on the
    // next line. A folder case creates the path itself.
    fs::create_directories(c.node == Node::Folder ? path : path.parent_path());
    if (c.node == Node::File) test::write_file(path, "x");
    return path;
  }

  fs::path dir_;
};

TEST_P(WatchFilterTest, Decides) {
  const FilterCase& c = GetParam();
  const WatchFilter filter{c.preset, c.excludes};
  EXPECT_EQ(is_filtered(filter, make(c)), c.filtered) << c.preset << " " << c.path;
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(SystemAndLockNames, WatchFilterTest, ::testing::Values(
    FilterCase{"none", {}, "Thumbs.db", Node::File, true},
    FilterCase{"office", {}, "DESKTOP.INI", Node::File, true},
    FilterCase{"developer", {}, ".DS_Store", Node::File, true},
    FilterCase{"none", {}, "Icon\r", Node::File, true},
    FilterCase{"none", {}, "sub/.Spotlight-V100", Node::Folder, true},
    FilterCase{"none", {}, ".DocumentRevisions-V100", Node::Missing, true},
    FilterCase{"none", {}, "ehthumbs_vista.db", Node::File, true},
    FilterCase{"none", {}, "thumbs.db.bak", Node::File, false},
    FilterCase{"none", {}, "~$informe.docx", Node::File, true},
    FilterCase{"none", {}, ".~lock.informe.odt#", Node::File, true},
    FilterCase{"none", {}, ".~LOCK.informe.odt#", Node::File, false},
    FilterCase{"none", {}, "plain.txt", Node::File, false}));

// An extension preset holds back files but not folders, and lets a missing path through:
// "photo.jpg" is filtered under office, "gone.jpg" is not. Folder names match as part of the path
// in either case, so "app/buildings/plan.txt" is caught by build and "mycache" by cache. The
// preset name itself is case-sensitive: "Office" filters no photo, just like an empty preset.
INSTANTIATE_TEST_SUITE_P(Presets, WatchFilterTest, ::testing::Values(
    FilterCase{"office", {}, "plan.DOCX", Node::File, false},
    FilterCase{"office", {}, "photo.jpg", Node::File, true},
    FilterCase{"office", {}, "fotos", Node::Folder, false},
    FilterCase{"office", {}, "gone.jpg", Node::Missing, false},
    FilterCase{"office", {}, "noext", Node::File, true},
    FilterCase{"student", {}, "libro.epub", Node::File, false},
    FilterCase{"student", {}, "apuntes.md", Node::File, false},
    FilterCase{"student", {}, "video.mp4", Node::File, true},
    FilterCase{"student", {}, "video.mp4", Node::Missing, false},
    FilterCase{"developer", {}, "app/node_modules/x/index.js", Node::File, true},
    FilterCase{"developer", {}, "app/Build/out.o", Node::File, true},
    FilterCase{"developer", {}, "app/buildings/plan.txt", Node::File, true},
    FilterCase{"developer", {}, "app/binaries/tool", Node::File, true},
    FilterCase{"developer", {}, "app/.env", Node::File, true},
    FilterCase{"developer", {}, "app/src/main.cpp", Node::File, false},
    FilterCase{"photography", {}, "cache/img.jpg", Node::File, true},
    FilterCase{"photography", {}, "Previews/img.jpg", Node::File, true},
    FilterCase{"photography", {}, "viaje/img.JPG", Node::File, false},
    FilterCase{"photography", {}, "viaje/notes.txt", Node::File, true},
    FilterCase{"photography", {}, "viaje", Node::Folder, false},
    FilterCase{"photography", {}, "mycache", Node::Folder, true},
    FilterCase{"photography", {}, "gone.txt", Node::Missing, false},
    FilterCase{"Office", {}, "photo.jpg", Node::File, false},
    FilterCase{"", {}, "photo.jpg", Node::File, false}));

// "*.ext" compares the extension without regard to case, so "tmp" alone does not match "*.tmp",
// and "*." means a name without an extension. A pattern without "*." is looked for anywhere in the
// path, as "borrador" inside "borradores". Case folding goes beyond ASCII, as the Ñ row shows.
INSTANTIATE_TEST_SUITE_P(CustomExcludes, WatchFilterTest, ::testing::Values(
    FilterCase{"none", {"*.TMP"}, "a.tmp", Node::File, true},
    FilterCase{"none", {"*.tmp"}, "tmp", Node::File, false},
    FilterCase{"none", {"borrador"}, "BORRADOR", Node::File, true},
    FilterCase{"none", {"borrador"}, "x/borradores/a.txt", Node::File, true},
    FilterCase{"none", {"*."}, "sin_extension", Node::Folder, true},
    FilterCase{"none", {"*."}, "con.ext", Node::File, false},
    FilterCase{"none", {"Ñandú"}, "ñandú", Node::File, true},
    FilterCase{"none", {"otro"}, "a.txt", Node::File, false}));
// clang-format on

// A rule's own folder that the filter catches whatever lies below it: the
// preset's folder names and a custom pattern test the whole path, names
// alone (system names, lock files, extensions) do not.
TEST(FiltersEverythingBelow, OnlyTestsOfTheWholePathCatchAFolder) {
  struct Case {
    std::string preset;
    std::vector<std::string> excludes;
    std::string folder;
    bool caught;
  };
  const Case cases[] = {
      {"developer", {}, "/home/u/proyecto/build", true},
      {"developer", {}, "/home/u/proyecto/Build/", true},
      {"developer", {}, "/home/u/node_modules/paquete", true},
      {"developer", {}, "/home/u/proyecto", false},
      {"photography", {}, "/home/u/Fotos/cache", true},
      {"photography", {}, "/home/u/Fotos", false},
      {"office", {}, "/home/u/build", false},
      {"none", {}, "/home/u/Thumbs.db", false},
      {"none", {}, "/home/u/~$carpeta", false},
      {"none", {"borrador"}, "/home/u/Borradores", true},
      {"none", {"*.tmp"}, "/home/u/x.tmp", false},
  };
  // No folder is made for these rows, so the answer has to come from the text of the path.
  for (const Case& c : cases) {
    EXPECT_EQ(filters_everything_below(WatchFilter{c.preset, c.excludes}, c.folder), c.caught)
        << c.preset << " " << c.folder;
  }
}

}  // namespace
}  // namespace vk
