// Reading which files a folder copy sent and which a failed one blames, on
// rclone 1.60's own output: each fixture was captured
// (fixtures/copy_logs/capture.sh, fixtures/copied_logs/capture.sh) from a
// `copy --files-from-raw` run with the options the runner adds, and is
// replayed here through the runner, both streams, as the program reads
// them.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "lib/text.h"
#include "rclone/errors.h"
#include "rclone/replay.h"

namespace vk {
namespace {

const std::filesystem::path kFixtures =
    std::filesystem::path(VK_SOURCE_DIR) / "tests/rclone/fixtures/copy_logs";
const std::filesystem::path kCopiedFixtures =
    std::filesystem::path(VK_SOURCE_DIR) / "tests/rclone/fixtures/copied_logs";

class CopyLogs : public testing::Test {
 protected:
  // The run as the runner returns it, rclone's part played by the fixture.
  RcloneOutput replayed(const std::string& name,
                        const std::filesystem::path& fixtures = kFixtures) {
    return test::replayed_run(fixtures, name, temp, {"copy", "/tmp/vk-capture/x", "dest:x"});
  }

  test::TempDir temp;
};

using Names = std::vector<std::string>;

std::optional<Names> blamed(std::string_view log, const std::set<std::string>& listed) {
  auto files = failed_copy_files(
      log, [&](std::string_view name) { return listed.contains(std::string(name)); });
  if (!files) return std::nullopt;
  Names names;
  for (const FailedCopyFile& file : *files) names.push_back(file.name);
  return names;
}

TEST_F(CopyLogs, TheFilesACopyFailedOnAreReadFromBothStreams) {
  const std::set<std::string> temp_list = {"f1.bin", "f2.bin", "f3.bin", "f4.bin", "zz.tmp"};
  std::set<std::string> two_list = temp_list;
  two_list.insert("sub/caf\xe9.txt");
  const std::set<std::string> refused_list = {"uno.txt", "nota: Failed to copy: dos.txt",
                                              "tres.txt"};
  struct Case {
    const char* what;
    const char* fixture;
    std::set<std::string> listed;
    std::optional<Names> blamed;
  };
  const Case cases[] = {
      // rclone's last line for a single error has no count.
      {"one file gone", "one_gone", temp_list, Names{"zz.tmp"}},
      // The name is the file's own bytes, not UTF-8.
      {"two files gone", "two_gone", two_list, Names{"zz.tmp", "sub/caf\xe9.txt"}},
      {"a file gone that the list did not hold", "two_gone", temp_list, std::nullopt},
      {"the name read as lossy text", "two_gone",
       std::set<std::string>{"f1.bin", "zz.tmp", "sub/caf\xef\xbf\xbd.txt"}, std::nullopt},
      // The name holds rclone's own separator: the list says where it ends.
      {"two files the remote refused", "refused", refused_list,
       Names{"nota: Failed to copy: dos.txt", "tres.txt"}},
      {"one file the remote refused", "refused_one", std::set<std::string>{"uno.txt", "dos.txt"},
       Names{"dos.txt"}},
      {"a target that cannot be made", "no_target", std::set<std::string>{"uno.txt"}, std::nullopt},
  };
  for (const Case& c : cases) {
    const RcloneOutput out = replayed(c.fixture);
    EXPECT_EQ(blamed(out.log, c.listed), c.blamed) << c.what;
    // Standard error alone holds none of the file lines.
    EXPECT_EQ(blamed(out.stderr, c.listed), std::nullopt) << c.what;
  }
}

TEST_F(CopyLogs, EachFileKeepsTheErrorItsLineGives) {
  const RcloneOutput out = replayed("refused");
  auto files = failed_copy_files(out.log, [](std::string_view name) {
    return name == "tres.txt" || name == "nota: Failed to copy: dos.txt" || name == "uno.txt";
  });
  ASSERT_TRUE(files.has_value());
  ASSERT_EQ(files->size(), 2u);
  EXPECT_EQ((*files)[1].error,
            "Failed to copy: open /tmp/vk-capture/remote/R/tres.txt: is a directory");
}

// A count that is not the number of file lines (one of them lost) blames no
// file: rclone counted an error the program cannot see.
TEST_F(CopyLogs, CountsThatDisagreeWithTheLinesBlameNoFile) {
  const RcloneOutput out = replayed("refused");
  std::string log;
  for (std::string_view line : split_lines(out.log))
    if (line.find("ERROR : tres.txt:") == std::string_view::npos) (log += line) += '\n';
  EXPECT_EQ(blamed(log, {"uno.txt", "nota: Failed to copy: dos.txt", "tres.txt"}), std::nullopt);
}

// rclone names each file it sent by its own bytes, a name holding ": ",
// ending in a space or not UTF-8 among them, and says nothing of a file it
// found the same at the remote (on a remote that keeps no times, one of the
// same size).
TEST_F(CopyLogs, TheFilesACopySentAreReadFromItsLog) {
  struct Case {
    const char* fixture;
    Names sent;
  };
  const Case cases[] = {
      {"mixed",
       {"new.txt", "replaced.txt", "sub/caf\xe9.txt", "sub/q: quota.txt", "sub/trailing "}},
      {"ignore_times",
       {"replaced.txt", "new.txt", "sub/q: quota.txt", "same.txt", "sub/caf\xe9.txt",
        "sub/trailing "}},
      {"size_only", {"fresh.txt", "grown.txt"}},
  };
  for (const Case& c : cases) {
    const RcloneOutput out = replayed(c.fixture, kCopiedFixtures);
    // rclone sends several at once: the order of its lines is its own.
    std::vector<std::string> sent = copied_files(out.log);
    std::vector<std::string> expected = c.sent;
    std::sort(sent.begin(), sent.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(sent, expected) << c.fixture;
    EXPECT_TRUE(copied_files(out.stderr).empty()) << c.fixture;
  }
}

}  // namespace
}  // namespace vk
