// The pure parts of the conflict check and of the task records.
#include <gtest/gtest.h>

#include <regex>

#include "queue/queue.h"

namespace vk {
namespace {

using namespace std::chrono;

SysTime at(const char* text) {
  auto parsed = parse_time_text(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed.value_or(SysTime{});
}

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
  EXPECT_EQ(at("2025-03-01 09:15:02"), at("2025-03-01T09:15:02Z"));
  EXPECT_EQ(at("2025-03-01T10:15:02+01:00"), at("2025-03-01T09:15:02Z"));
  EXPECT_EQ(at("2025-03-01T09:15:02.5-00:30") - at("2025-03-01T09:45:02Z"), milliseconds(500));
  EXPECT_EQ(at("2025-03-01T09:15:02.123456789Z").time_since_epoch().count() % 1'000'000, 123456);
  EXPECT_GT(at("2999-01-01 00:00:00"), at("2025-03-01T09:15:02Z"));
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
      EXPECT_EQ(resolution.suffix, "_conflict_20250301_091502");
    }
  }
}

TEST(TaskRecords, IdsAreDistinctVersion4Uuids) {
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
  const Case cases[] = {
      {nanoseconds(0), "2025-03-01T09:15:02+00:00"},
      {milliseconds(120), "2025-03-01T09:15:02.120+00:00"},
      {microseconds(123456), "2025-03-01T09:15:02.123456+00:00"},
      {nanoseconds(123456789), "2025-03-01T09:15:02.123456789+00:00"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(task_timestamp(base + duration_cast<system_clock::duration>(c.extra)), c.text);
}

}  // namespace
}  // namespace vk
