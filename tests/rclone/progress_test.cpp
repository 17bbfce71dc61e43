// Whether a run moves, read from rclone 1.60's own progress display: each
// fixture was captured (fixtures/progress/capture.sh) with the options the
// runner adds, and is read line by line as the runner hands it over.
#include "rclone/progress.h"

#include <gtest/gtest.h>

#include "lib/text.h"
#include "rclone/support.h"

namespace vk {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

const std::filesystem::path kFixtures =
    std::filesystem::path(VK_SOURCE_DIR) / "tests/rclone/fixtures";

// How many lines of the run's two streams showed it moving.
int advances(RcloneProgress& progress, const std::string& name,
             const std::filesystem::path& folder = kFixtures / "progress") {
  int count = 0;
  for (const char* stream : {".stdout", ".stderr"})
    for (std::string_view line : split_lines(test::read_file(folder / (name + stream))))
      count += progress.advanced_by(line) ? 1 : 0;
  return count;
}

// A trickling server's run shows the same counts second after second; a
// copy that only checks unchanged files moves by its checks, one of empty
// files by its transfers, a limited upload by its bytes.
TEST(RcloneProgress, ChecksTransfersAndBytesMoveAStalledRunDoesNot) {
  struct Case {
    const char* fixture;
    int at_least;
  };
  for (const Case& c :
       {Case{"checks_only", 3}, Case{"empty_files", 20}, Case{"limited_upload", 4}}) {
    RcloneProgress progress;
    EXPECT_GE(advances(progress, c.fixture), c.at_least) << c.fixture;
  }
  RcloneProgress stalled;
  EXPECT_EQ(advances(stalled, "stalled_upload"), 0);
  EXPECT_EQ(stalled.byte_step(), 1u);
}

// The byte count's smallest step follows the unit rclone writes it in; a
// log line that names a file is no statistics.
TEST(RcloneProgress, TheByteStepFollowsTheUnitShown) {
  RcloneProgress kibibytes;
  advances(kibibytes, "limited_upload");
  EXPECT_EQ(kibibytes.byte_step(), 2u);  // 1.024 bytes, rounded up
  RcloneProgress mebibytes;
  EXPECT_GT(advances(mebibytes, "one_gone", kFixtures / "copy_logs"), 0);
  EXPECT_EQ(mebibytes.byte_step(), 1049u);
  EXPECT_FALSE(
      mebibytes.advanced_by("2026-12-17 09:19:43 INFO  : Checks: 9 / 9.txt: Copied (new)"));
}

// Only a bandwidth limit so low that one step of the count takes longer
// than half the bound widens it.
TEST(StallLimit, WidensOnlyForABandwidthLimitTooSlowForOneStep) {
  const milliseconds base = seconds(300);
  const std::uint64_t gibibyte_step = 1073742;  // past 1 GiB sent
  EXPECT_EQ(stall_limit_for(base, gibibyte_step, ""), base);
  EXPECT_EQ(stall_limit_for(base, gibibyte_step, "16k"), base);
  EXPECT_EQ(stall_limit_for(base, 1049, "1k"), base);
  // 1 KiB/s: 1048.6 s a step, twice over.
  EXPECT_EQ(stall_limit_for(base, gibibyte_step, "1k"), milliseconds(2 * 1048577));
  for (const char* unusable : {"0k", "k", "12", "1.5k", "-3k"})
    EXPECT_EQ(stall_limit_for(base, gibibyte_step, unusable), base) << unusable;
}

}  // namespace
}  // namespace vk
