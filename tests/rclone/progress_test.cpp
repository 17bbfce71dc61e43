// Whether a run moves, read from rclone 1.60's own progress display: each
// fixture was captured (fixtures/progress/capture.sh) with the options the
// runner adds, and is read line by line as the runner hands it over.
#include "rclone/progress.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "lib/text.h"
#include "rclone/support.h"

namespace vk {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

const std::filesystem::path kFixtures =
    std::filesystem::path(VK_SOURCE_DIR) / "tests/rclone/fixtures";

// What the lines of a run's two streams showed: how many of them moved it,
// and the largest byte step met on the way.
struct Read {
  int advances = 0;
  std::uint64_t largest_step = 0;
};

Read read_run(RcloneProgress& progress, const std::string& name,
              const std::filesystem::path& folder = kFixtures / "progress") {
  Read read;
  for (const char* stream : {".stdout", ".stderr"}) {
    const std::string text = test::read_file(folder / (name + stream));
    for (std::string_view line : split_lines(text)) {
      read.advances += progress.advanced_by(line) ? 1 : 0;
      read.largest_step = std::max(read.largest_step, progress.byte_step());
    }
  }
  return read;
}

int advances(RcloneProgress& progress, const std::string& name,
             const std::filesystem::path& folder = kFixtures / "progress") {
  return read_run(progress, name, folder).advances;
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

// A file in flight may be named like the statistics ("Transferred: 9.000
// EiB / x", beside another file): only rclone's own counts are read, also
// where the next update runs into the line of the last file in flight.
// Through a server that never reads what it is sent, the counts stand still
// from the first update on; under a bandwidth limit the bytes move, and so
// do those of a single file, seen only in the lines run into its own
// (32, 64, 96, 128 and 160 KiB, then the file transferred).
TEST(RcloneProgress, OnlyTheStatisticsCountNeverANameInFlight) {
  struct Case {
    const char* fixture;
    int advances;
    std::uint64_t largest_step;
  };
  for (const Case& c :
       {Case{"names_held", 1, 1049}, Case{"names_limited", 7, 2}, Case{"limited_upload", 6, 2}}) {
    RcloneProgress progress;
    const Read read = read_run(progress, c.fixture);
    EXPECT_EQ(read.advances, c.advances) << c.fixture;
    EXPECT_EQ(read.largest_step, c.largest_step) << c.fixture;
  }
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
  // Nor does a limit too high to count in bytes (2^54 KiB/s).
  for (const char* unusable : {"0k", "k", "12", "1.5k", "-3k", "18014398509481984k"})
    EXPECT_EQ(stall_limit_for(base, gibibyte_step, unusable), base) << unusable;
  // No step counts for more than one of the TiB, rclone's count there in
  // thousandths: at 1 KiB/s, 1073741.8 s a step, twice over.
  const milliseconds tebibyte_limit(2 * std::int64_t{1073741825});
  EXPECT_EQ(stall_limit_for(base, 1099511628, "1k"), tebibyte_limit);
  for (std::uint64_t larger : {std::uint64_t{1152921504606847}, UINT64_MAX})
    EXPECT_EQ(stall_limit_for(base, larger, "1k"), tebibyte_limit) << larger;
}

}  // namespace
}  // namespace vk
