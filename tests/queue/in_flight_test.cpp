// Whether a cloud copy is what a note says a run was sending (and, at a
// remote that keeps no times, written while that run went on), read from
// listings rclone 1.60 gave of a local remote (times kept to the
// nanosecond) and of rclone's own WebDAV server (its own time of writing,
// to the second), with the precision `backend features` gave of each, and
// the notes those uploads would have made (fixtures/listings/capture.sh).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "queue/in_flight.h"
#include "rclone/accounts.h"

namespace vk {
namespace {

const std::filesystem::path kFixtures =
    std::filesystem::path(VK_SOURCE_DIR) / "tests/rclone/fixtures/listings";

std::string read(const std::string& name) {
  std::ifstream in(kFixtures / name);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// name → the note its upload made: size, modification time, the time the
// upload began.
std::map<std::string, SentNote> captured_notes() {
  std::map<std::string, SentNote> notes;
  std::istringstream facts(read("facts.txt"));
  std::string name;
  SentNote note;
  while (facts >> name >> note.size >> note.modified_ns >> note.noted_at) notes[name] = note;
  return notes;
}

std::optional<std::chrono::nanoseconds> precision_of(const std::string& features) {
  auto parsed = parse_remote_features(read(features));
  EXPECT_TRUE(parsed.has_value()) << parsed.error();
  return parsed ? features_time_precision(*parsed) : std::nullopt;
}

TEST(NotedCopyTest, ACopyIsTheNotedOneBySizeAndTheTimeTheRemoteKeeps) {
  const auto notes = captured_notes();
  ASSERT_EQ(notes.size(), 3u);
  EXPECT_EQ(precision_of("local_features.stdout"), std::chrono::nanoseconds(1));
  EXPECT_EQ(precision_of("dav_features.stdout"), std::nullopt);
  struct Case {
    const char* what;
    const char* listing;
    const char* features;
    const char* listed;  // the copy's path in the listing
    const char* noted;   // the note's name in facts.txt
    std::int64_t size_off = 0;
    std::int64_t time_off_ns = 0;
    bool is_noted = true;
    const char* ended_at = nullptr;  // the run's end; none: it still runs
  };
  const Case cases[] = {
      {"local: as sent", "local_folder", "local_features", "a.txt", "a.txt"},
      {"local: below a folder", "local_folder", "local_features", "sub/b.txt", "b.txt"},
      {"local: the file listed on its own", "local_file", "local_features", "a.txt", "a.txt"},
      {"local: another size", "local_folder", "local_features", "a.txt", "a.txt", 1, 0, false},
      {"local: a microsecond off", "local_folder", "local_features", "a.txt", "a.txt", 0, 1000,
       false},
      {"local: the note made after the upload", "local_folder", "local_features", "a.txt",
       "late.txt"},
      {"dav: written after the note", "dav_folder", "dav_features", "a.txt", "a.txt"},
      {"dav: below a folder", "dav_folder", "dav_features", "sub/b.txt", "b.txt"},
      {"dav: the file listed on its own", "dav_file", "dav_features", "b.txt", "b.txt"},
      {"dav: the modification time is not kept", "dav_folder", "dav_features", "a.txt", "a.txt",
       0, 86'400'000'000'000},
      {"dav: another size", "dav_folder", "dav_features", "a.txt", "a.txt", -1, 0, false},
      {"dav: written before the note", "dav_folder", "dav_features", "a.txt", "late.txt", 0, 0,
       false},
      // The copies were written at 21:11:36, to the second.
      {"dav: written before the run's end", "dav_folder", "dav_features", "a.txt", "a.txt", 0, 0,
       true, "2026-12-17T21:11:37.2Z"},
      {"dav: written in the second the run ended", "dav_folder", "dav_features", "sub/b.txt",
       "b.txt", 0, 0, true, "2026-12-17T21:11:36.01+00:00"},
      {"dav: written after the run's end", "dav_folder", "dav_features", "a.txt", "a.txt", 0, 0,
       false, "2026-12-17T21:11:35.9Z"},
      {"dav: the run's end unreadable", "dav_folder", "dav_features", "a.txt", "a.txt", 0, 0, false,
       "soon"},
      {"local: the run's end counts for nothing", "local_folder", "local_features", "a.txt",
       "a.txt", 0, 0, true, "2026-12-17T21:11:35.4Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto listing = parse_remote_file_list(read(std::string(c.listing) + ".stdout"));
    ASSERT_TRUE(listing.has_value()) << listing.error();
    const RemoteFileInfo* copy = nullptr;
    for (const RemoteFileInfo& entry : *listing)
      if (entry.Path == c.listed) copy = &entry;
    ASSERT_NE(copy, nullptr);
    SentNote note = notes.at(c.noted);
    note.size = static_cast<std::uint64_t>(static_cast<std::int64_t>(note.size) + c.size_off);
    note.modified_ns += c.time_off_ns;
    if (c.ended_at != nullptr) note.ended_at = c.ended_at;
    EXPECT_EQ(copy_is_noted(note, *copy, precision_of(std::string(c.features) + ".stdout")),
              c.is_noted);
  }
}

// Where a note's copy stands in one listing of its root: a folder copy's
// files below its cloud folder, a single upload's copy as its own leaf.
TEST(NotedCopyTest, ACopyIsFoundBelowItsListingRoot) {
  struct Case {
    const char* root;
    const char* cloud;
    std::optional<std::string> below;
  };
  const Case cases[] = {
      {"F", "F/sub/b.txt", "sub/b.txt"}, {"F/", "F/a.txt", "a.txt"},
      {"F/a.txt", "F/a.txt", "a.txt"},   {"a.txt", "a.txt", "a.txt"},
      {"", "F/a.txt", "F/a.txt"},        {"/", "/Q/q1.txt", "Q/q1.txt"},
      {"F", "FX/a.txt", std::nullopt},   {"F/sub", "F/a.txt", std::nullopt},
  };
  for (const Case& c : cases) {
    SentNote note;
    note.listing_root = c.root;
    note.cloud_path = c.cloud;
    EXPECT_EQ(path_in_listing(note), c.below) << c.root << " " << c.cloud;
  }
}

}  // namespace
}  // namespace vk
