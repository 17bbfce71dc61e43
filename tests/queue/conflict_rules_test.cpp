// The pure parts of the conflict check and of the task records.
#include <gtest/gtest.h>

#include <regex>

#include "queue/queue.h"

namespace vk {
namespace {

using namespace std::chrono;

// Turns a time text into an instant for the cases below. A text that does not parse records a
// failure and yields the epoch, so the test runs on instead of reading an empty result.
SysTime at(const char* text) {
  auto parsed = parse_time_text(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed.value_or(SysTime{});
}

// Matching is by exact text, letter case included. Whatever matches none of the three falls back
// to KeepLocal, the empty text too, so a misspelt setting raises no error here.
TEST(ConflictRules, StrategyTextsAreExact) {
  EXPECT_EQ(parse_conflict_strategy("keep_newest"), ConflictStrategy::KeepNewest);
  EXPECT_EQ(parse_conflict_strategy("keep_both"), ConflictStrategy::KeepBoth);
  EXPECT_EQ(parse_conflict_strategy("ask_user"), ConflictStrategy::AskUser);
  for (const char* other : {"keep_local", "Keep_Both", "KEEP_NEWEST", "", "ask user"})
    EXPECT_EQ(parse_conflict_strategy(other), ConflictStrategy::KeepLocal) << other;
}

TEST(ConflictRules, RenamePathKeepsFolderAndExtension) {
  const std::string suffix = "_conflict_20250301_091502";
  struct Case {
    const char* target;
    const char* renamed;
  };
  // The suffix goes before the last dot of the file name, so "archive.tar.gz" keeps only ".gz"
  // behind it. A leading dot starts no extension, as ".bashrc" shows, and a trailing dot stays
  // last. A target without a folder comes back with a slash in front.
  const Case cases[] = {
      {"docs/report.pdf", "docs/report_conflict_20250301_091502.pdf"},
      {"README", "/README_conflict_20250301_091502"},
      {"/Backup/a/archive.tar.gz", "/Backup/a/archive.tar_conflict_20250301_091502.gz"},
      {"a/.bashrc", "a/.bashrc_conflict_20250301_091502"},
      {"a/name.", "a/name_conflict_20250301_091502."},
  };
  for (const auto& c : cases) EXPECT_EQ(conflict_rename_path(c.target, suffix), c.renamed);
}

TEST(ConflictRules, TimeTextsOfRcloneAndSqlite) {
  // The form with a space carries no zone and is read as UTC.
  EXPECT_EQ(at("2025-03-01 09:15:02"), at("2025-03-01T09:15:02Z"));
  EXPECT_EQ(at("2025-03-01T10:15:02+01:00"), at("2025-03-01T09:15:02Z"));
  // An offset is subtracted to reach UTC: 09:15:02.5 at -00:30 is 09:45:02.5Z, half a second past
  // the other instant.
  EXPECT_EQ(at("2025-03-01T09:15:02.5-00:30") - at("2025-03-01T09:45:02Z"), milliseconds(500));
  // The count is in microseconds: of the nine fraction digits the first six stay and 789 is cut
  // off, not rounded.
  EXPECT_EQ(at("2025-03-01T09:15:02.123456789Z").time_since_epoch().count() % 1'000'000, 123456);
  // A signed 64-bit count of nanoseconds since 1970 ends in 2262, so a year like 2999 needs the
  // coarser unit to compare correctly.
  EXPECT_GT(at("2999-01-01 00:00:00"), at("2025-03-01T09:15:02Z"));
  // Refused are a date alone, a month or day that does not exist, a "T" form without a zone and an
  // offset without its colon.
  for (const char* bad : {"", "2025-03-01", "2025-13-01 00:00:00", "2025-02-30T00:00:00Z",
                          "2025-03-01T09:15:02", "2025-03-01T09:15:02+0100", "yesterday"})
    EXPECT_FALSE(parse_time_text(bad).has_value()) << bad;
}

TEST(ConflictRules, ResolutionPerStrategy) {
  const SysTime remote = at("2025-03-01T09:15:02Z");
  const auto now = system_clock::time_point(at("2025-03-01T09:15:02Z").time_since_epoch());
  struct Case {
    ConflictStrategy strategy;
    std::optional<SysTime> local;
    ConflictResolutionKind expected;
  };
  // KeepLocal uploads even a copy an hour older. KeepNewest uploads on a tie, and lets the remote
  // win when the local time is unknown.
  const Case cases[] = {
      {ConflictStrategy::KeepLocal, remote - hours(1), ConflictResolutionKind::UploadLocal},
      {ConflictStrategy::KeepNewest, remote - seconds(1), ConflictResolutionKind::RemoteWins},
      {ConflictStrategy::KeepNewest, std::nullopt, ConflictResolutionKind::RemoteWins},
      {ConflictStrategy::KeepNewest, remote, ConflictResolutionKind::UploadLocal},
      {ConflictStrategy::KeepNewest, remote + seconds(1), ConflictResolutionKind::UploadLocal},
      {ConflictStrategy::KeepBoth, remote, ConflictResolutionKind::RenameRemote},
      {ConflictStrategy::AskUser, remote, ConflictResolutionKind::WaitForUser},
  };
  for (const auto& c : cases) {
    auto resolution = resolve_conflict(c.strategy, c.local, remote, now);
    EXPECT_EQ(resolution.kind, c.expected);
    if (c.expected == ConflictResolutionKind::RenameRemote) {
      // The suffix spells the fixed instant above as date and time, which is why the test passes
      // its own now.
      EXPECT_EQ(resolution.suffix, "_conflict_20250301_091502");
    }
  }
}

TEST(TaskRecords, IdsAreDistinctVersion4Uuids) {
  // The fixed 4 is the UUID version, and the digit out of 8, 9, a or b carries the variant bits.
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  const std::string first = new_task_id(), second = new_task_id();
  EXPECT_TRUE(std::regex_match(first, uuid)) << first;
  EXPECT_NE(first, second);
}

TEST(TaskRecords, TimestampUsesAsManyFractionDigitsAsNeeded) {
  const auto base = system_clock::time_point(at("2025-03-01T09:15:02Z").time_since_epoch());
  struct Case {
    nanoseconds extra;
    const char* text;
  };
  // Fraction digits come in groups of three: 120 ms is written ".120", not ".12", and a whole
  // second has no fraction at all.
  const Case cases[] = {
      {nanoseconds(0), "2025-03-01T09:15:02+00:00"},
      {milliseconds(120), "2025-03-01T09:15:02.120+00:00"},
      {microseconds(123456), "2025-03-01T09:15:02.123456+00:00"},
      {nanoseconds(123456789), "2025-03-01T09:15:02.123456789+00:00"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(task_timestamp(base + duration_cast<system_clock::duration>(c.extra)), c.text);
}

// Where keep_both's rename put a copy that was at a path, and nowhere else.
TEST(ConflictRules, AMovedAsideCopyIsToldByWhereTheRenamePutsIt) {
  struct Case {
    const char* path;
    const char* from;
    bool moved;
  };
  // A leading slash makes no difference, but folder and name must match. The stamp must be eight
  // digits, an underscore and six digits: "2026010_1010100" has the right length with the
  // underscore misplaced, and "2026O101" holds a letter O.
  const Case cases[] = {
      {"DCIM/IMG_0001_conflict_20260101_101010.JPG", "DCIM/IMG_0001.JPG", true},
      {"/notes_conflict_20260101_101010", "notes", true},
      {"a/.bashrc_conflict_20260101_101010", "a/.bashrc", true},
      {"DCIM/IMG_0001_conflict_2026010_1010100.JPG", "DCIM/IMG_0001.JPG", false},
      {"DCIM/IMG_0001_conflict_20260101_101010.JPG", "DCIM/IMG_0002.JPG", false},
      {"Otro/IMG_0001_conflict_20260101_101010.JPG", "DCIM/IMG_0001.JPG", false},
      {"DCIM/IMG_0001.JPG", "DCIM/IMG_0001.JPG", false},
      {"DCIM/IMG_0001_conflict_2026O101_101010.JPG", "DCIM/IMG_0001.JPG", false},
  };
  for (const Case& c : cases) EXPECT_EQ(moved_aside_from(c.path, c.from), c.moved) << c.path;
}

// A folder still looks like the one that sent it while one file at least is
// there as sent and not more than half are gone or changed; where its
// identity tells no disk from another, while none there changed.
TEST(ConflictRules, AFolderLooksAsSentWhileMostOfItIs) {
  struct Case {
    std::size_t as_sent, changed, gone;
    bool identified, looks;
  };
  // Changed and gone files count together against the total: with 3 as sent, 1 changed and 2 gone,
  // 3 of 6 is exactly half and still passes, but only when the disk is identified.
  const Case cases[] = {
      {4, 0, 2, false, true},   // a third removed
      {3, 0, 3, false, true},   // half
      {2, 0, 3, true, false},   // more than half
      {3, 1, 2, true, true},    // one changed, the disk known
      {3, 1, 2, false, false},  // one changed, any disk of that make
      {0, 3, 1, true, false},   // none as sent
      {0, 0, 4, true, false},   // all gone
      {1, 0, 0, false, true},
  };
  for (const Case& c : cases) {
    FolderTally tally;
    tally.as_sent = c.as_sent;
    tally.changed = c.changed;
    tally.gone.assign(c.gone, "x");
    // The total is kept equal to the sum of the three groups, so that the share of lost files is
    // worked out from a consistent tally.
    tally.known = c.as_sent + c.changed + c.gone;
    EXPECT_EQ(looks_as_sent(tally, c.identified), c.looks)
        << c.as_sent << " " << c.changed << " " << c.gone << " " << c.identified;
  }
}

}  // namespace
}  // namespace vk
