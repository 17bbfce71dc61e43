#include <gtest/gtest.h>

#include "queue/queue.h"
#include "rclone/errors.h"
#include "rclone/replay.h"

namespace vk {
namespace {

TEST(RetryPolicy, TransientMarkersInAnyCase) {
  struct Case {
    const char* text;
    bool transient;
  };
  const Case cases[] = {
      {"Failed to copy: CONNECTION RESET by peer", true},
      {"googleapi: Error 429: quota", true},
      {"HTTP 503 Service Unavailable", true},
      {"dial tcp: i/o timeout", true},
      {"operation Timed Out", true},
      {"couldn't connect to server", true},
      {"write: broken pipe", true},
      {"please Try Again later", true},
      {"Rate Limit exceeded", true},
      {"BRO\xE2\x84\xAA" "EN PIPE", true},  // Kelvin sign lower-cases to 'k'
      {"permission denied", false},
      {"directory not found", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_transient_error(c.text), c.transient) << c.text;
}

// What the user is told and what the job does come from one blanked text:
// advice that promises another attempt always gets one, and a name decides
// neither.
TEST(RetryPolicy, AgreesWithTheAdviceOnTheBlankedText) {
  struct Case {
    std::string text;
    std::vector<std::string> names;
    bool transient;
  };
  const Case cases[] = {
      // rclone's line for a file appended to during its upload to WebDAV.
      {"ERROR : roto.txt: Failed to copy: Put \"http://127.0.0.1:40404/Copia/roto.txt\": "
       "net/http: HTTP/1.x transport connection broken: http: ContentLength=6 with Body length 12",
       {"/home/u/roto.txt", "web:Copia/roto.txt"},
       true},
      {"ERROR : big.bin: Failed to copy: can't copy - source file is being updated (size changed "
       "from 3000000 to 3040000)",
       {"/home/u/big.bin", "dest:big.bin"},
       true},
      {"Failed to copyto: read metadata failed: Propfind "
       "\"http://127.0.0.1:38123/Copia/quota.txt\": dial tcp 127.0.0.1:38123: connect: "
       "connection refused",
       {"/home/u/quota.txt", "web:Copia/quota.txt"},
       true},
      {"Failed to copyto: net/http: timeout awaiting response headers", {}, true},
      {"ERROR : a.txt: Failed to copy: googleapi: Error 403: User Rate Limit Exceeded", {}, true},
      {"ERROR : a.txt: Failed to copy: too many open sessions", {}, true},
      // Names that hold a marker make no failure transient.
      {"ERROR : try again.txt: Couldn't delete: Method Not Allowed: 405 Method Not Allowed",
       {"web:Copia/try again.txt"},
       false},
      {"Failed to deletefile: web:Copia/connection refused.txt is a directory or doesn't exist",
       {"web:Copia/connection refused.txt"},
       false},
      // Nor do the digits of a status inside a longer number.
      {"ERROR : a.txt: Failed to copy: storage quota exceeded: 5035000 of 5000000 bytes",
       {},
       false},
      {"ERROR : a.txt: Failed to copy: HTTP 503 Service Unavailable", {}, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_transient_error(c.text, c.names), c.transient) << c.text;
    // What the user reads promises another attempt: the policy grants one.
    if (humanize_rclone_error(c.text, c.names).find("Se reintentará") != std::string::npos) {
      EXPECT_TRUE(is_transient_error(c.text, c.names)) << "advised a retry: " << c.text;
    }
  }
}

// rclone 1.60's own output for files whose names hold its ": " separator
// (tests/rclone/fixtures/error_objects, replayed through the runner), with
// the names each road hands: a broken upload and an unanswered deletion are
// tried again, a 507 is not, whether the summary or the log is read.
TEST(RetryPolicy, NamesHoldingRclonesSeparatorMakeNoFailureOfAConnectionProblem) {
  const std::filesystem::path fixtures =
      std::filesystem::path(VK_SOURCE_DIR) / "tests/rclone/fixtures/error_objects";
  const std::string base = "/tmp/vk-capture-objects/S";
  const test::TempDir temp;
  struct Case {
    std::string fixture;
    std::vector<std::string> names;
    std::vector<std::string> objects;
    bool transient;
  };
  const std::vector<std::string> listed = {"q: quota.txt", "x: 404.txt", "a: b: 507.txt"};
  std::vector<Case> cases = {{"copy_broken", {base, "broken:S"}, listed, true},
                             {"copy_full", {base, "full:S"}, listed, false}};
  for (const auto& [name, slug] :
       {std::pair{listed[0], "quota"}, std::pair{listed[1], "404"}, std::pair{listed[2], "507"}}) {
    cases.push_back(
        {std::string("upload_broken_") + slug, {base + "/" + name, "broken:S/" + name}, {}, true});
    cases.push_back(
        {std::string("upload_full_") + slug, {base + "/" + name, "full:S/" + name}, {}, false});
    cases.push_back({std::string("delete_silent_") + slug, {"mute:S/" + name}, {}, true});
  }
  for (const Case& c : cases) {
    const RcloneOutput out = test::replayed_run(fixtures, c.fixture, temp);
    for (const std::string& text : {out.error_summary.value_or(""), out.log})
      EXPECT_EQ(is_transient_error(text, c.names, c.objects), c.transient)
          << c.fixture << ": " << text;
  }
}

TEST(RetryPolicy, DelayGrowsCapsAndSpreads) {
  struct Case {
    std::uint32_t attempt;
    long low, high;
  };
  const Case cases[] = {{0, 4, 5},     {1, 8, 11},     {2, 16, 23},    {3, 32, 47},
                        {4, 64, 95},   {5, 128, 191},  {6, 240, 359},  {40, 240, 359},
                        {64, 240, 359}, {4000000000u, 240, 359}};
  for (const auto& c : cases) {
    // The spread comes from the clock: sample it a few times.
    for (int i = 0; i < 20; ++i) {
      const long delay = retry_delay_secs(c.attempt).count();
      EXPECT_GE(delay, c.low) << "n=" << c.attempt;
      EXPECT_LE(delay, c.high) << "n=" << c.attempt;
    }
  }
}

}  // namespace
}  // namespace vk
