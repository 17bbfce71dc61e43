// Reading rclone's check of an upload's hashes on rclone 1.60's own output
// against OpenSSH's SFTP server (fixtures/hash_checks/capture.sh): each run
// replayed through the runner, both streams, with the arguments the program
// passes, and read as the queue reads it (the error summary and the log).
#include <gtest/gtest.h>

#include "rclone/errors.h"
#include "rclone/replay.h"

namespace vk {
namespace {

const std::filesystem::path kFixtures =
    std::filesystem::path(VK_SOURCE_DIR) / "tests/rclone/fixtures/hash_checks";
constexpr std::string_view kCaptured = "/tmp/vk-capture-sftp";

using Names = std::vector<std::string>;

// What the program hands rclone for a file's upload or a folder's copy.
struct Handed {
  std::vector<std::string> args;
  Names names;
  Names objects;
};

Handed upload_of(const std::string& name) {
  const std::string local = std::string(kCaptured) + "/S/" + name;
  const std::string spec = "sf:" + std::string(kCaptured) + "/remote/" + name;
  return {{"copyto", local, spec, "--no-traverse", "--ignore-times"}, {local, spec}, {}};
}

Handed copy_of(Names objects) {
  const std::string local = std::string(kCaptured) + "/D";
  const std::string spec = "sf:" + std::string(kCaptured) + "/remote/D";
  return {
      {"copy", local, spec, "--files-from-raw", "/tmp/list"}, {local, spec}, std::move(objects)};
}

TEST(HashChecks, OnlyAnUnreadDestinationHashOfTheFileItselfIsTheRemotesSilence) {
  struct Case {
    const char* what;
    const char* fixture;
    Handed handed;
    bool unread;
  };
  const Case cases[] = {
      {"the server stopped during the check", "outage", upload_of("photo.jpg"), true},
      {"two hashes read that differ", "mismatch", upload_of("notes.pdf"), false},
      // rclone's own line of a closed connection says nothing of the hashes.
      {"a mismatch beside a discarded connection", "mismatch_discarding", upload_of("notes.pdf"),
       false},
      {"the source could not be read again", "source_unread", upload_of("report.odt"), false},
      // The object of rclone's lines is only that of a file the program sent.
      {"another file's upload", "outage", upload_of("other.jpg"), false},
      {"a folder's copy, the server stopped", "copy_outage", copy_of({"a.bin", "b.bin"}), true},
      // The error summed up is b.bin's: a list without it hands nothing of it.
      {"a folder's copy of another list", "copy_outage", copy_of({"a.bin"}), false},
      {"a folder's copy, two hashes read", "copy_mismatch", copy_of({"a.bin", "b.bin"}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir temp;
    const RcloneOutput out = test::replayed_run(kFixtures, c.fixture, temp, c.handed.args);
    ASSERT_TRUE(out.error_summary.has_value());
    const std::string& error = *out.error_summary;
    EXPECT_NE(error.find("corrupted on transfer"), std::string::npos) << error;
    EXPECT_EQ(says_destination_hash_unread(error, out.log, c.handed.names, c.handed.objects),
              c.unread);
    // The per-file lines are on standard output only, under "--progress".
    EXPECT_FALSE(says_destination_hash_unread(error, out.stderr, c.handed.names, c.handed.objects));
    // rclone's last words alone read as no connection problem.
    EXPECT_EQ(advice_family(blank_rclone_names(error, c.handed.names, c.handed.objects)),
              AdviceFamily::Other);
  }
}

}  // namespace
}  // namespace vk
