// The rename and the copy that never replace what stands at their target, on
// the system's calls and on stand-ins for the file systems that refuse them.
#include "lib/no_replace.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "lib/files.h"
#include "storage/temp_dir.h"

namespace vk {
namespace {

namespace fs = std::filesystem;

class NoReplace : public test::TempDirTest {
 protected:
  static void write(const fs::path& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
  }
  static std::string read(const fs::path& path) { return read_file(path).value_or("<none>"); }
};

using Call = int (*)(int, const char*, int, const char*);
const Call refuse_flag = [](int, const char*, int, const char*) { return EINVAL; };
const Call no_call = [](int, const char*, int, const char*) { return ENOSYS; };
const Call other_disk = [](int, const char*, int, const char*) { return EXDEV; };
const Call no_links = [](int, const char*, int, const char*) { return EPERM; };

// The calls on paths, as the working folder's names.
NoReplaceRename rename_paths(const fs::path& from, const fs::path& to,
                             const NoReplaceCalls& calls) {
  return rename_without_replacing(AT_FDCWD, from.string(), AT_FDCWD, to.string(), calls);
}
int copy_to_path(int in, const struct stat& st, const fs::path& to) {
  return copy_to_new_file(in, st, AT_FDCWD, to.string());
}

// Every road keeps a file, an empty folder or a link standing at the target;
// where the name is free each either renames or says only a copy could.
TEST_F(NoReplace, NoRoadReplacesWhatStandsAtTheTarget) {
  const NoReplaceCalls system = system_no_replace_calls();
  struct Road {
    const char* name;
    NoReplaceCalls calls;
    int free_error;  // what a rename of a file answers where it cannot work
    bool free_needs_copy;
  };
  const Road roads[] = {
      {"the system's calls", system, 0, false},
      {"flag refused: a link", {refuse_flag, system.link}, 0, false},
      {"no such call: a link", {no_call, system.link}, 0, false},
      {"another disk", {other_disk, system.link}, EXDEV, true},
      {"flag and links refused", {refuse_flag, no_links}, EPERM, true},
  };
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    fs::remove_all(dir() / "t");
    fs::create_directories(dir() / "t" / "empty");
    const fs::path source = dir() / "t" / "source.txt";
    write(source, "source");
    write(dir() / "t" / "kept.txt", "kept");
    fs::create_symlink(dir() / "nowhere", dir() / "t" / "link");
    for (const char* standing : {"kept.txt", "link"}) {
      SCOPED_TRACE(standing);
      const NoReplaceRename r = rename_paths(source, dir() / "t" / standing, road.calls);
      // Where the rename cannot work at all it says so before it looks.
      EXPECT_EQ(r.error, road.free_error == 0 ? EEXIST : road.free_error);
      EXPECT_EQ(r.needs_copy, road.free_needs_copy);
      EXPECT_EQ(read(source), "source");
    }
    EXPECT_EQ(read(dir() / "t" / "kept.txt"), "kept");
    EXPECT_TRUE(fs::is_symlink(dir() / "t" / "link"));

    // An empty folder at the name is kept too, which a plain rename of a
    // folder would replace.
    fs::create_directories(dir() / "t" / "album");
    write(dir() / "t" / "album" / "a.jpg", "a");
    const NoReplaceRename folder =
        rename_paths(dir() / "t" / "album", dir() / "t" / "empty", road.calls);
    EXPECT_NE(folder.error, 0);
    if (road.calls.rename_noreplace == system.rename_noreplace) {
      EXPECT_EQ(folder.error, EEXIST);
    }
    // A folder is never linked: where the flag is refused only a copy could.
    if (road.calls.rename_noreplace == refuse_flag) {
      EXPECT_TRUE(folder.needs_copy);
    }
    EXPECT_TRUE(fs::is_empty(dir() / "t" / "empty"));
    EXPECT_EQ(read(dir() / "t" / "album" / "a.jpg"), "a");

    const fs::path free = dir() / "t" / "free.txt";
    const NoReplaceRename r = rename_paths(source, free, road.calls);
    EXPECT_EQ(r.error, road.free_error);
    EXPECT_EQ(r.needs_copy, road.free_needs_copy);
    EXPECT_EQ(read(road.free_error == 0 ? free : source), "source");
    EXPECT_EQ(fs::exists(source), road.free_error != 0);
    if (road.free_error != 0) {
      EXPECT_FALSE(fs::exists(free));
    }
  }
}

TEST_F(NoReplace, ACopyIsCreatedOnlyWhereNothingStands) {
  const fs::path source = dir() / "source.bin";
  std::string bytes(3 << 20, '\0');  // more than one piece of the copy
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 % 251);
  write(source, bytes);
  fs::permissions(source, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  const auto then = fs::file_time_type::clock::now() - std::chrono::hours(240);
  fs::last_write_time(source, then);
  write(dir() / "kept", "kept");
  write(dir() / "outside", "outside");
  fs::create_symlink(dir() / "outside", dir() / "link");
  fs::create_symlink(dir() / "nowhere", dir() / "dangling");

  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(in, 0);
  struct stat st {};
  ASSERT_EQ(::fstat(in, &st), 0);
  for (const char* standing : {"kept", "link", "dangling"}) {
    SCOPED_TRACE(standing);
    EXPECT_EQ(copy_to_path(in, st, dir() / standing), EEXIST);
  }
  EXPECT_EQ(read(dir() / "kept"), "kept");
  EXPECT_EQ(read(dir() / "outside"), "outside");
  EXPECT_FALSE(fs::exists(dir() / "nowhere"));
  EXPECT_EQ(copy_to_path(in, st, dir() / "no-folder" / "copy"), ENOENT);

  EXPECT_EQ(copy_to_path(in, st, dir() / "copy"), 0);
  ::close(in);
  EXPECT_EQ(read(dir() / "copy"), bytes);
  EXPECT_EQ(fs::status(dir() / "copy").permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_EQ(fs::last_write_time(dir() / "copy"), then);
  EXPECT_EQ(read(source), bytes);
}

}  // namespace
}  // namespace vk
