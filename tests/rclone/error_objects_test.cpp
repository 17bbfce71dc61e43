// The advice for files whose names hold rclone's own ": ", on rclone 1.60's
// own output: each fixture was captured (fixtures/error_objects/capture.sh)
// with the options the runner adds, against front ends that break a PUT's
// connection, answer a PUT 507 or never answer a DELETE, and is replayed
// through the runner. The readers get the names each caller hands them, and
// three texts of each run: the error summary the program reads today, the
// whole log, and each "ERROR : <object>: …" line alone, as a reader of the
// log would.
#include <gtest/gtest.h>

#include <set>

#include "lib/text.h"
#include "rclone/errors.h"
#include "rclone/replay.h"

namespace vk {
namespace {

const std::filesystem::path kFixtures =
    std::filesystem::path(VK_SOURCE_DIR) / "tests/rclone/fixtures/error_objects";
const std::string kBase = "/tmp/vk-capture-objects";
const std::string kConnection = "Problema de conexión. Se reintentará automáticamente.";
const std::string kFull =
    "El almacenamiento de destino está lleno. Libera espacio o añade otra cuenta.";

struct Named {
  std::string name;
  std::string slug;  // of the fixtures
};
const Named kNamed[] = {{"q: quota.txt", "quota"}, {"x: 404.txt", "404"}, {"a: b: 507.txt", "507"}};

using Texts = std::vector<std::string>;

// What a reader may be handed of the run.
Texts texts_of(const RcloneOutput& out) {
  Texts texts{out.error_summary.value_or(""), out.log};
  for (std::string_view line : split_lines(out.log))
    if (line.find("ERROR : ") != std::string_view::npos) texts.emplace_back(line);
  return texts;
}

class ErrorObjects : public testing::Test {
 protected:
  RcloneOutput replayed(const std::string& name) {
    return test::replayed_run(kFixtures, name, temp);
  }
  test::TempDir temp;
};

// Each road with the names its caller hands: an upload (`copyto`, the file
// and the remote spec), a deletion (`deletefile`, the remote spec: and when
// a pool member is asked, "nothing there" is dropped), a folder copy (the
// folder, the remote spec and the list, also a pool's share of it). A broken
// connection or an unanswered deletion is a connection problem, a 507 a full
// remote, whatever the file is called.
TEST_F(ErrorObjects, NamesHoldingRclonesSeparatorDecideNothing) {
  struct Case {
    std::string fixture;
    std::vector<std::string> names;
    std::vector<std::string> objects;
    std::string advice;
  };
  std::vector<Case> cases;
  std::vector<std::string> listed;
  for (const Named& named : kNamed) {
    const std::string local = kBase + "/S/" + named.name;
    cases.push_back(
        {"upload_broken_" + named.slug, {local, "broken:S/" + named.name}, {}, kConnection});
    cases.push_back({"upload_full_" + named.slug, {local, "full:S/" + named.name}, {}, kFull});
    cases.push_back({"delete_silent_" + named.slug, {"mute:S/" + named.name}, {}, kConnection});
    listed.push_back(named.name);
  }
  cases.push_back({"copy_broken", {kBase + "/S", "broken:S"}, listed, kConnection});
  cases.push_back({"copy_full", {kBase + "/S", "full:S"}, listed, kFull});
  for (const Case& c : cases) {
    const RcloneOutput out = replayed(c.fixture);
    for (const std::string& text : texts_of(out)) {
      SCOPED_TRACE(c.fixture + ": " + text.substr(0, 200));
      EXPECT_EQ(humanize_rclone_error(text, c.names, c.objects), c.advice);
      EXPECT_EQ(says_out_of_room(text, c.names, c.objects), c.advice == kFull);
      EXPECT_FALSE(says_object_missing(text, c.names, c.objects));
    }
  }
}

// The object goes whole from its place on the line, and only there: the
// server's words after it stay, even when the file bears them as its name.
TEST_F(ErrorObjects, OnlyTheObjectsPlaceIsBlanked) {
  const std::string quota[] = {kBase + "/S/q: quota.txt", "broken:S/q: quota.txt"};
  const RcloneOutput broken = replayed("upload_broken_quota");
  const std::string line = test::line_with(broken.log, "ERROR : q: quota.txt: Failed to copy:");
  ASSERT_NE(line, "") << broken.log;
  // The object and the quoted address go, rclone's words stay.
  std::string expected = line;
  expected.replace(expected.find("q: quota.txt"), 12, "…");
  const std::size_t open = expected.find('"');
  expected.replace(open, expected.find('"', open + 1) - open + 1, "…");
  EXPECT_EQ(blank_rclone_names(line, quota), expected);
  EXPECT_NE(expected.find(": Failed to copy: Put …: "), std::string::npos) << expected;

  const std::string words[] = {kBase + "/S/Insufficient Storage", "full:S/Insufficient Storage"};
  const RcloneOutput full = replayed("upload_full_words");
  for (const std::string& text : texts_of(full)) {
    SCOPED_TRACE(text);
    EXPECT_EQ(humanize_rclone_error(text, words), kFull);
    EXPECT_NE(blank_rclone_names(text, words).find("507 Insufficient Storage"), std::string::npos);
  }
}

// The files a folder copy could not send are read from its log (each name
// as its list gives it), and each one's own error is advised as the error
// of that file.
TEST_F(ErrorObjects, EachFileOfAFailedCopyIsAdvisedOnItsOwnError) {
  std::set<std::string> listed;
  for (const Named& named : kNamed) listed.insert(named.name);
  const std::string given[] = {kBase + "/S", "broken:S"};
  for (const auto& [fixture, advice] :
       {std::pair{"copy_broken", kConnection}, std::pair{"copy_full", kFull}}) {
    SCOPED_TRACE(fixture);
    const RcloneOutput out = replayed(fixture);
    auto files = failed_copy_files(
        out.log, [&](std::string_view name) { return listed.contains(std::string(name)); });
    ASSERT_TRUE(files.has_value()) << out.log;
    std::set<std::string> blamed;
    for (const FailedCopyFile& file : *files) {
      blamed.insert(file.name);
      const std::string object[] = {file.name};
      EXPECT_EQ(humanize_rclone_error(file.error, given, object), advice) << file.error;
    }
    EXPECT_EQ(blamed, listed);
  }
}

}  // namespace
}  // namespace vk
