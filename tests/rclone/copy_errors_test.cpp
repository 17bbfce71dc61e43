// A folder copy's log when files went away while it ran: the lines are
// rclone 1.60's own, from a `copy --files-from-raw` whose listed files were
// removed after rclone had found them and before it opened them.
#include <gtest/gtest.h>

#include "rclone/errors.h"

namespace vk {
namespace {

constexpr std::string_view kTwoGone =
    "2026/12/16 13:18:57 INFO  : Starting bandwidth limiter at 100Ki Byte/s\n"
    "2026/12/16 13:18:58 INFO  :       128 KiB / 292.973 KiB, 44%, 127.438 KiB/s, ETA 1s "
    "(xfr#0/3)\n"
    "2026/12/16 13:19:00 INFO  : big.bin: Copied (new)\n"
    "2026/12/16 13:19:00 ERROR : zz.txt: Failed to copy: failed to open source object: open "
    "/tmp/fx/v/zz.txt: no such file or directory\n"
    "2026/12/16 13:19:00 ERROR : sub/late.txt: Failed to copy: failed to open source object: "
    "open /tmp/fx/v/sub/late.txt: no such file or directory\n"
    "2026/12/16 13:19:00 ERROR : Attempt 1/1 failed with 2 errors and: failed to open source "
    "object: open /tmp/fx/v/sub/late.txt: no such file or directory\n"
    "2026/12/16 13:19:00 INFO  :   292.969 KiB / 292.969 KiB, 100%, 111.890 KiB/s, ETA 0s\n"
    "2026/12/16 13:19:00 Failed to copy with 2 errors: last error was: failed to open source "
    "object: open /tmp/fx/v/sub/late.txt: no such file or directory\n";

std::string with_line(std::string_view log, std::string_view before, std::string_view line) {
  std::string text(log);
  text.insert(text.find(before), line);
  return text;
}

std::string replaced(std::string_view log, std::string_view from, std::string_view to) {
  std::string text(log);
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

TEST(VanishedSourceFiles, OnlyFilesGoneBeforeTheyWereOpened) {
  const std::string permission =
      "2026/12/16 13:19:00 ERROR : a.txt: Failed to copy: failed to open source object: open "
      "/tmp/fx/v/a.txt: permission denied\n";
  const std::string remote_side =
      "2026/12/16 13:19:00 ERROR : b.txt: Failed to copy: mkdir /r/b.txt: no such file or "
      "directory\n";
  struct Case {
    std::string what;
    std::string log;
    std::string folder;
    std::optional<std::vector<std::string>> gone;
  };
  const std::vector<Case> cases = {
      {"two files gone", std::string(kTwoGone), "/tmp/fx/v",
       std::vector<std::string>{"zz.txt", "sub/late.txt"}},
      {"another folder's files", std::string(kTwoGone), "/tmp/fx", std::nullopt},
      {"the folder written another way", std::string(kTwoGone), "/tmp/fx/", std::nullopt},
      {"one more error of another kind",
       with_line(kTwoGone, "2026/12/16 13:19:00 ERROR : Attempt", permission), "/tmp/fx/v",
       std::nullopt},
      {"a remote that lost a folder",
       with_line(kTwoGone, "2026/12/16 13:19:00 ERROR : Attempt", remote_side), "/tmp/fx/v",
       std::nullopt},
      {"more errors summed up than shown", replaced(kTwoGone, "2 errors", "3 errors"), "/tmp/fx/v",
       std::nullopt},
      {"no error at all", "2026/12/16 13:19:00 INFO  : big.bin: Copied (new)\n", "/tmp/fx/v",
       std::nullopt},
      {"another failure", "2026/12/16 Failed to create file system: didn't find section\n",
       "/tmp/fx/v", std::nullopt},
      {"the name twice differs",
       replaced(kTwoGone, "ERROR : zz.txt: Failed", "ERROR : zy.txt: Failed"), "/tmp/fx/v",
       std::nullopt},
      // The name holds rclone's own separator: its length in the line
      // decides where it ends.
      {"a name holding the separator", replaced(kTwoGone, "sub/late.txt", "x: Failed to copy: y"),
       "/tmp/fx/v", std::vector<std::string>{"zz.txt", "x: Failed to copy: y"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(vanished_source_files(c.log, c.folder), c.gone) << c.what;
  }
}

}  // namespace
}  // namespace vk
