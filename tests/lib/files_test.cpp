/*
 * Exercises whole-file reads, atomic writes, the lookup of paths that differ only in letter case,
 * and reads and writes on bare descriptors. Tests on the fixture each work in a fresh temporary
 * folder that is removed afterwards, so the sorted listing of that folder can be compared with an
 * exact list to show that no stray file is left. Failures are compared as the text of an errno
 * value.
 */
#include "lib/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace vk {
namespace {

namespace fs = std::filesystem;

class Files : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "vk_files_XXXXXX").string();
    // mkdtemp writes the final name over the X's in place, so the folder is taken from the pattern
    // only after it succeeds.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code form does not throw, so a failed cleanup cannot end the test run.
    fs::remove_all(dir, ec);
  }

  // What the folder holds, by name.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(dir)) out.push_back(entry.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }

  static mode_t mode_of(const fs::path& path) {
    struct stat info {};
    // lstat reports on a link itself, so a link left at the path would not pass with its target's
    // mode.
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
  }

  fs::path dir;
};

// Sets the umask for the life of the object.
class ScopedUmask {
 public:
  // umask can only be read by setting it, and it holds for the whole process, hence the old value
  // is kept and put back.
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST_F(Files, ReadsWholeFilesAndNamesTheFailure) {
  std::string bytes(40000, 'x');
  // A NUL early in 40005 bytes catches a read that stops at a terminator.
  bytes[7] = '\0';
  bytes += "\xFF end";
  ASSERT_TRUE(write_file_atomic(dir / "data", bytes, 0600));
  EXPECT_EQ(read_file(dir / "data"), bytes);
  ASSERT_TRUE(write_file_atomic(dir / "empty", "", 0600));
  EXPECT_EQ(read_file(dir / "empty"), "");

  EXPECT_EQ(read_file(dir / "missing").error(), "No such file or directory");
  EXPECT_EQ(read_file(dir).error(), os_error(EISDIR));
  EXPECT_EQ(os_error(EACCES), "Permission denied");
}

TEST_F(Files, AtomicWriteSetsTheModeAskedFor) {
  struct Case {
    const char* name;
    mode_t umask;
    mode_t mode;
    ModeRule rule;
    mode_t expected;
  };
  // Under umask 077 a plain create with 0644 gives 0600, so Exact has to override the umask.
  // LessUmask gives 0666 & ~022 = 0644.
  const Case cases[] = {
      {"exact, private", 022, 0600, ModeRule::Exact, 0600},
      {"exact despite a strict umask", 077, 0644, ModeRule::Exact, 0644},
      {"exact despite a loose umask", 0, 0600, ModeRule::Exact, 0600},
      {"as a new file, usual umask", 022, 0666, ModeRule::LessUmask, 0644},
      {"as a new file, strict umask", 077, 0666, ModeRule::LessUmask, 0600},
  };
  for (const auto& c : cases) {
    ScopedUmask mask(c.umask);
    // Each round replaces the previous round's file, so the fourth must turn a 0600 file into
    // 0644.
    const fs::path file = dir / "entry";
    ASSERT_TRUE(write_file_atomic(file, c.name, c.mode, c.rule)) << c.name;
    EXPECT_EQ(mode_of(file), c.expected) << c.name;
    EXPECT_EQ(read_file(file), c.name);
  }
  EXPECT_EQ(names(), std::vector<std::string>{"entry"}) << "no temporary file is left";
}

TEST_F(Files, AtomicWriteReplacesAFileWithLooserModeAndALinkItself) {
  const fs::path file = dir / "token";
  ASSERT_TRUE(write_file_atomic(file, "old and public", 0666));
  // With no rule given the mode is exact: a usual umask of 022 would have left 0644.
  ASSERT_EQ(mode_of(file), 0666u);
  ASSERT_TRUE(write_file_atomic(file, "new", 0600));
  EXPECT_EQ(read_file(file), "new");
  EXPECT_EQ(mode_of(file), 0600u);

  // A link planted where the file goes is replaced, never written through.
  const fs::path elsewhere = dir / "elsewhere";
  ASSERT_TRUE(write_file_atomic(elsewhere, "keep me", 0644));
  fs::remove(file);
  fs::create_symlink(elsewhere, file);
  ASSERT_TRUE(write_file_atomic(file, "secret", 0600));
  EXPECT_FALSE(fs::is_symlink(fs::symlink_status(file)));
  EXPECT_EQ(read_file(file), "secret");
  EXPECT_EQ(read_file(elsewhere), "keep me");
  EXPECT_EQ(names(), (std::vector<std::string>{"elsewhere", "token"}));
}

TEST_F(Files, FailedAtomicWriteLeavesNoTemporaryFile) {
  // The rename cannot put a file over a folder: everything before it worked.
  fs::create_directories(dir / "taken" / "inner");
  auto over_folder = write_file_atomic(dir / "taken", "text", 0644);
  ASSERT_FALSE(over_folder);
  EXPECT_FALSE(over_folder.error().empty());
  EXPECT_TRUE(fs::is_directory(dir / "taken" / "inner"));

  auto no_folder = write_file_atomic(dir / "absent" / "file", "text", 0644);
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error(), os_error(ENOENT));

  // A temporary file left beside either target's parent level would show up in this listing.
  EXPECT_EQ(names(), std::vector<std::string>{"taken"});
}

// The files that name a path in another letter case: name by name, the
// path itself left out, through no link, below the top folder only.
TEST_F(Files, CaseVariantsAreTheFilesThatNameAPathInAnotherCase) {
  const auto touch = [&](const fs::path& relative) {
    fs::create_directories((dir / relative).parent_path());
    std::FILE* file = std::fopen((dir / relative).c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fclose(file);
  };
  // The tree needs a case-sensitive file system, as several names differ only in case.
  touch("Top/Informes/Doc.txt");
  touch("Top/Informes/doc.txt");
  touch("Top/Informes/DOC.TXT");
  touch("Top/Informes/doc.txt.bak");
  touch("Top/informes/doc.txt");
  touch("Top/Ñandú/Árbol.txt");
  touch("Top/fuera.txt");
  fs::create_directory(dir / "Top/Carpeta");
  fs::create_directory_symlink(dir / "Top/Informes", dir / "Top/INFORMES");
  fs::create_symlink(dir / "Top/fuera.txt", dir / "Top/Informes/dOc.txt");
  const auto variants = [&](const char* relative, const fs::path& top) {
    std::vector<std::string> found;
    for (const fs::path& path : case_variants(dir / relative, top))
      found.push_back(path.lexically_relative(dir).string());
    std::sort(found.begin(), found.end());
    return found;
  };
  const fs::path top = dir / "Top";
  EXPECT_EQ(variants("Top/Informes/Doc.txt", top),
            (std::vector<std::string>{"Top/Informes/DOC.TXT", "Top/Informes/doc.txt",
                                      "Top/informes/doc.txt"}));
  // Only the path as spelled is left out. The same file under its real folder, Informes, still
  // counts, which makes four.
  EXPECT_EQ(variants("Top/INFORMES/doc.txt", top),
            (std::vector<std::string>{"Top/Informes/DOC.TXT", "Top/Informes/Doc.txt",
                                      "Top/Informes/doc.txt", "Top/informes/doc.txt"}));
  // The path asked for need not exist, and letters outside ASCII match across case too.
  EXPECT_EQ(variants("Top/ñandú/árbol.txt", top),
            (std::vector<std::string>{"Top/Ñandú/Árbol.txt"}));
  EXPECT_EQ(variants("Top/carpeta", top), std::vector<std::string>{});  // no file
  // Folders down to the top are taken as spelled, so Top/informes drops out.
  EXPECT_EQ(variants("Top/Informes/Doc.txt", dir / "Top/Informes"),
            (std::vector<std::string>{"Top/Informes/DOC.TXT", "Top/Informes/doc.txt"}));
  EXPECT_EQ(variants("Otro/Doc.txt", top), std::vector<std::string>{});
  EXPECT_EQ(variants("Top", top), std::vector<std::string>{});
}

TEST(WriteAll, WritesEveryByteOrNamesTheFailure) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  const std::string text(20000, 'p');  // more than one write on some systems
  // Nobody reads yet, so the text must fit in the pipe's buffer (64 KiB by default on Linux) or
  // this would block.
  ASSERT_TRUE(write_all(ends[1], text));
  ::close(ends[1]);
  // A pipe reports its end only once the write end is closed, so that close has to come first.
  EXPECT_EQ(read_all(ends[0]), text);
  ::close(ends[0]);
  EXPECT_EQ(write_all(-1, "x").error(), os_error(EBADF));
  EXPECT_EQ(read_all(-1).error(), os_error(EBADF));
}

}  // namespace
}  // namespace vk
