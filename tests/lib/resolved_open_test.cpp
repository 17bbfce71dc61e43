// Opening a resolved path at the place it names, whatever was swapped for a
// link on the way since it was resolved.
#include "lib/resolved_open.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include "lib/files.h"
#include "storage/temp_dir.h"

namespace vk {
namespace {

namespace fs = std::filesystem;

std::string read_fd(int fd) {
  auto text = read_all(fd);
  return text ? *text : "(" + text.error() + ")";
}

class ResolvedOpen : public test::TempDirTest {
 protected:
  // `text` in a new file at `path`, its folders made.
  static void file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }
};

TEST_F(ResolvedOpen, ReachesThePlaceItNamesOrFails) {
  const fs::path real = fs::canonical(dir());
  file(real / "a" / "b" / "f.txt", "dentro");
  file(real / "fuera" / "f.txt", "fuera");
  fs::create_directory_symlink(real / "fuera", real / "a" / "enlace");
  fs::create_symlink(real / "fuera" / "f.txt", real / "a" / "b" / "g.txt");

  auto file = open_without_links(real / "a" / "b" / "f.txt", O_RDONLY);
  ASSERT_TRUE(file.has_value()) << os_error(file.error());
  EXPECT_EQ(read_fd(file->get()), "dentro");
  auto folder = open_without_links(real / "a" / "b", O_RDONLY | O_DIRECTORY);
  ASSERT_TRUE(folder.has_value()) << os_error(folder.error());
  struct stat st {};
  EXPECT_EQ(::fstatat(folder->get(), "f.txt", &st, 0), 0);
  EXPECT_TRUE(open_without_links("/", O_RDONLY | O_DIRECTORY).has_value());

  struct Case {
    fs::path path;
    int flags;
    int error;
  };
  const Case refused[] = {
      {real / "a" / "enlace" / "f.txt", O_RDONLY, ELOOP},  // a link on the way
      {real / "a" / "enlace", O_RDONLY | O_DIRECTORY, ELOOP},
      {real / "a" / "enlace", O_PATH | O_DIRECTORY, ELOOP},
      {real / "a" / "b" / "g.txt", O_RDONLY, ELOOP},  // the last name a link
      {real / "a" / "b" / "g.txt", O_PATH, ELOOP},
      {real / "a" / "falta.txt", O_RDONLY, ENOENT},
      {real / "a" / "b" / "f.txt", O_RDONLY | O_DIRECTORY, ENOTDIR},
      {"a/b/f.txt", O_RDONLY, EINVAL},
      {real / "a" / ".." / "a" / "b" / "f.txt", O_RDONLY, EINVAL},
  };
  for (const Case& c : refused) {
    auto opened = open_without_links(c.path, c.flags);
    ASSERT_FALSE(opened.has_value()) << c.path;
    EXPECT_EQ(opened.error(), c.error) << c.path << ": " << os_error(opened.error());
  }
}

TEST_F(ResolvedOpen, AHeldEntryIsActedOnInItsFolderThoughThePathNowLeadsElsewhere) {
  const fs::path real = fs::canonical(dir());
  file(real / "docs" / "swap" / "victim.txt", "mine");
  file(real / "fuera" / "victim.txt", "theirs");

  auto held = hold_entry(real / "docs" / "swap" / "victim.txt");
  ASSERT_TRUE(held.has_value()) << os_error(held.error());
  EXPECT_EQ(held->name, "victim.txt");
  // The folder is swapped for a link once it was judged and held.
  fs::rename(real / "docs" / "swap", real / "docs" / "swap.real");
  fs::create_directory_symlink(real / "fuera", real / "docs" / "swap");
  ASSERT_EQ(::unlinkat(held->folder.get(), held->name.c_str(), 0), 0);
  EXPECT_FALSE(fs::exists(real / "docs" / "swap.real" / "victim.txt"));
  EXPECT_TRUE(fs::exists(real / "fuera" / "victim.txt"));

  // Held again by that path, it is a link on the way.
  auto again = hold_entry(real / "docs" / "swap" / "victim.txt");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), ELOOP);
  for (const fs::path& nameless : {fs::path("/"), real / ".."}) {
    auto none = hold_entry(nameless);
    ASSERT_FALSE(none.has_value()) << nameless;
    EXPECT_EQ(none.error(), EINVAL) << nameless;
  }
  auto trailing = hold_entry(real / "docs" / "swap.real" / "");
  ASSERT_TRUE(trailing.has_value());
  EXPECT_EQ(trailing->name, "swap.real");
}

TEST_F(ResolvedOpen, AFolderIsMadeOneNameAtATimeWhereThePathWasJudged) {
  const fs::path real = fs::canonical(dir());
  fs::create_directories(real / "docs");
  file(real / "docs" / "archivo", "x");
  fs::create_directories(real / "fuera");
  fs::create_directory_symlink(real / "fuera", real / "docs" / "enlace");

  auto made = make_folder_without_links(real / "docs" / "a" / "b");
  ASSERT_TRUE(made.has_value()) << os_error(made.error());
  EXPECT_TRUE(fs::is_directory(real / "docs" / "a" / "b"));
  ASSERT_EQ(::mkdirat(made->get(), "dentro", 0777), 0);
  EXPECT_TRUE(fs::is_directory(real / "docs" / "a" / "b" / "dentro"));
  // An existing folder is opened as it is.
  EXPECT_TRUE(make_folder_without_links(real / "docs" / "a").has_value());

  struct Case {
    fs::path path;
    int error;
  };
  const Case refused[] = {
      {real / "docs" / "enlace" / "nueva", ELOOP},  // a link on the way
      {real / "docs" / "enlace", ELOOP},            // the last name a link
      {real / "docs" / "archivo" / "nueva", ENOTDIR},
      {real / "docs" / "archivo", ENOTDIR},
      {"docs/nueva", EINVAL},
      {real / "docs" / ".." / "nueva", EINVAL},
  };
  for (const Case& c : refused) {
    auto opened = make_folder_without_links(c.path);
    ASSERT_FALSE(opened.has_value()) << c.path;
    EXPECT_EQ(opened.error(), c.error) << c.path << ": " << os_error(opened.error());
  }
  EXPECT_TRUE(fs::is_empty(real / "fuera"));
  EXPECT_FALSE(fs::exists(real / "nueva"));

  // The folder made first is held: a swap of it for a link afterwards does
  // not redirect what is made inside it.
  auto held = make_folder_without_links(real / "docs" / "swap");
  ASSERT_TRUE(held.has_value());
  fs::rename(real / "docs" / "swap", real / "docs" / "swap.real");
  fs::create_directory_symlink(real / "fuera", real / "docs" / "swap");
  ASSERT_EQ(::mkdirat(held->get(), "hecha", 0777), 0);
  EXPECT_TRUE(fs::is_directory(real / "docs" / "swap.real" / "hecha"));
  EXPECT_TRUE(fs::is_empty(real / "fuera"));
}

}  // namespace
}  // namespace vk
