// The session record and the forced-logout entry, written into a loopback
// stand-in for Drive's application-data folder.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <regex>
#include <set>

#include "crypto/crypto.h"
#include "quilm/fake_drive.h"
#include "quilm/session_manager.h"
#include "rclone/support.h"

namespace vk {
namespace {

using test::DriveStep;
using test::FakeDrive;
using test::ScopedEnv;

const std::string kUuid = "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}";
// The optional fraction is a capture group, the only one in these two patterns. A larger regex
// that embeds kStamp has to count it, so a group written after the stamp is number 2, not 1.
const std::string kStamp = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)";

TEST(ClientName, HostThenUserWithTheirFallbacks) {
  // Unset variables fall back to what the system reports, asked here on its own.
  char host_buffer[256] = {};
  // Passing one byte less than the zeroed buffer keeps the last byte zero, so the string is
  // terminated even if the name gets cut.
  ASSERT_EQ(::gethostname(host_buffer, sizeof host_buffer - 1), 0);
  const std::string system_host = host_buffer;
  const passwd* entry = ::getpwuid(::getuid());
  ASSERT_NE(entry, nullptr);
  const std::string system_user = entry->pw_name;
  ASSERT_FALSE(system_host.empty());
  ASSERT_FALSE(system_user.empty());

  struct Case {
    const char* name;
    // nullopt means the variable is unset, while an empty string means it is set to nothing. The
    // cases depend on that difference: an empty COMPUTERNAME gives "-ana" and does not fall
    // through to HOSTNAME.
    std::optional<std::string> computer, host, user;
    std::string expected;
  };
  const Case cases[] = {
      {"nothing set: the system's host and login name", std::nullopt, std::nullopt, std::nullopt,
       system_host + "-" + system_user},
      {"empty COMPUTERNAME wins over HOSTNAME", "", "box", "ana", "-ana"},
      {"HOSTNAME when COMPUTERNAME is unset", std::nullopt, "box", std::nullopt,
       "box-" + system_user},
      {"COMPUTERNAME first", "DESK", "box", "ana", "DESK-ana"},
      {"a value that is not UTF-8 counts as unset", "\xff\xfe", "box", "\xc3",
       "box-" + system_user},
      {"no host variable at all", std::nullopt, std::nullopt, "ana", system_host + "-ana"},
      {"non-ASCII kept", "Señal", std::nullopt, "Zoë", "Señal-Zoë"},
  };
  for (const Case& c : cases) {
    // All three variables are pinned in every round, including the unset ones, so that nothing
    // inherited from the surrounding environment can decide a result.
    ScopedEnv computer("COMPUTERNAME", c.computer);
    ScopedEnv host("HOSTNAME", c.host);
    ScopedEnv user("USERNAME", c.user);
    EXPECT_EQ(client_display_name(), c.expected) << c.name;
  }
}

TEST(SessionTimestamp, FewestFractionDigitsAndTheNumericOffset) {
  using namespace std::chrono;
  const sys_seconds base = sys_days{year{2024} / 5 / 1} + hours{10} + minutes{2} + seconds{3};
  // The fraction takes 0, 3, 6 or 9 digits, whichever is the shortest that loses nothing: 120 ms
  // fits in ".120", but 100 µs needs ".000100". The one-nanosecond case compiles only where
  // system_clock ticks at least that finely, because a time point does not convert implicitly to a
  // coarser one.
  const std::pair<system_clock::time_point, std::string> cases[] = {
      {base, "2024-05-01T10:02:03+00:00"},
      {base + milliseconds{120}, "2024-05-01T10:02:03.120+00:00"},
      {base + microseconds{100}, "2024-05-01T10:02:03.000100+00:00"},
      {base + microseconds{123456}, "2024-05-01T10:02:03.123456+00:00"},
      {base + nanoseconds{1}, "2024-05-01T10:02:03.000000001+00:00"},
      {sys_days{year{1970} / 1 / 1}, "1970-01-01T00:00:00+00:00"},
  };
  for (const auto& [when, expected] : cases) {
    EXPECT_EQ(session_timestamp(when), expected);
  }
}

TEST(SessionUuid, VersionFourLowerCaseAndFresh) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    auto id = new_session_uuid();
    ASSERT_TRUE(id) << id.error();
    EXPECT_TRUE(std::regex_match(*id, std::regex(kUuid))) << *id;
    // The set drops duplicates, so a final size of 20 proves that no two ids were equal.
    seen.insert(*id);
  }
  EXPECT_EQ(seen.size(), 20u);
}

// Gives each test its own fake Drive and a fixed client name, "PC-ana "q"". The member order
// matters: drive comes first because api takes its URL while the members are being initialised.
class SessionFiles : public ::testing::Test {
 protected:
  std::optional<std::string> content(const std::string& name) {
    std::optional<std::string> found;
    for (const auto& entry : drive.files())
      if (entry.name == name) {
        // This has to be EXPECT, since a fatal ASSERT returns void and cannot be used in a
        // function that returns a value. After a duplicate the search goes on and the last match
        // is returned.
        EXPECT_FALSE(found) << "two files named " << name;
        found = entry.content;
      }
    return found;
  }

  FakeDrive drive;
  ScopedEnv api{"VELTRIMAK_DRIVE_API_URL", drive.url()};
  ScopedEnv upload{"VELTRIMAK_DRIVE_UPLOAD_URL", std::nullopt};
  ScopedEnv computer{"COMPUTERNAME", "PC"};
  // The quotes are there to exercise escaping: the JSON record must hold each one as a backslash
  // followed by a quote.
  ScopedEnv user{"USERNAME", "ana \"q\""};
};

TEST_F(SessionFiles, TheRecordIsIndentedAndEachWriteHasItsOwnToken) {
  ASSERT_TRUE(write_active_session("at", "abc", "añ@example.com"));
  const auto first = content("session_active.json");
  ASSERT_TRUE(first);
  // SHA-256 of "abc", all 32 bytes.
  const std::regex layout(
      "\\{\n"
      "  \"version\": 1,\n"
      "  \"device_id_hash\": "
      "\"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\",\n"
      "  \"email\": \"añ@example.com\",\n"
      "  \"client_name\": \"PC-ana \\\\\"q\\\\\"\",\n"
      "  \"last_seen\": \"" + kStamp + "\",\n"
      "  \"session_token\": \"(" + kUuid + ")\"\n"
      "\\}");
  // The match results keep iterators into the matched string, so first must stay alive and
  // unchanged until the tokens are compared below.
  std::smatch one;
  ASSERT_TRUE(std::regex_match(*first, one, layout)) << *first;
  for (const auto& r : drive.requests()) EXPECT_EQ(r.authorization, "Bearer at") << r.path;

  // The file is replaced without being read, and keeps being the only one.
  ASSERT_TRUE(write_active_session("at", "abc", "añ@example.com"));
  const auto second = content("session_active.json");
  ASSERT_TRUE(second);
  std::smatch two;
  ASSERT_TRUE(std::regex_match(*second, two, layout)) << *second;
  // Group 1 is the fraction inside kStamp, so the session token is group 2.
  EXPECT_NE(one[2].str(), two[2].str());
  // A download names a file id after the last slash, whereas a search is a GET on the path without
  // it. The trailing slash in the prefix therefore lets searches pass.
  for (const auto& r : drive.requests())
    EXPECT_FALSE(r.method == "GET" && r.path.starts_with("/drive/v3/files/")) << "read " << r.path;
}

TEST_F(SessionFiles, AFailedUploadIsTheError) {
  // The folder is still empty, so the write has to create the file, and that is the step made to
  // fail.
  drive.fail(DriveStep::Create, 403, "quota");
  auto written = write_active_session("at", "abc", "a@b");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "Drive create failed: quota");
}

// The entry as it must stand in the compact file.
std::string entry_pattern(const std::string& token) {
  // The payload is a JSON object stored as a string, so its inner quotes appear escaped in the
  // file. The token goes into the pattern as is and must not contain regex metacharacters; the
  // hyphen in "tok-1" is harmless here.
  return R"(\{"id":"logout_)" + kUuid + R"(","payload":"\{\\"new_session_token\\":\\")" + token +
         R"(\\",\\"reason\\":\\"new_login_from_other_device\\",\\"timestamp\\":\\")" + kStamp +
         R"(\\"\}","type":"force_logout"\})";
}

TEST_F(SessionFiles, TheLogoutEntryIsAppendedInByteOrder) {
  struct Case {
    const char* name;
    std::optional<std::string> before;  // none: no queue file yet
    std::string expected;               // a pattern; NEW stands for the new entry
  };
  // Content that cannot be parsed is replaced by a new queue holding just the new entry. In the
  // last case keys come out sorted at both levels, "commands" before "version" and "id" before
  // "type", and the old entry stays ahead of the new one.
  const Case cases[] = {
      {"no queue yet", std::nullopt, R"(\{"commands":\[NEW\]\})"},
      {"not JSON", "{commands: oops", R"(\{"commands":\[NEW\]\})"},
      {"nested past the readers' limit",
       R"({"commands":[)" + std::string(100000, '[') + std::string(100000, ']') + "]}",
       R"(\{"commands":\[NEW\]\})"},
      {"empty queue", R"({"commands":[]})", R"(\{"commands":\[NEW\]\})"},
      {"companion entry reordered, other keys kept",
       R"({ "version": 2, "commands": [ {"type":"get_status","id":"c1","payload":null,"x":[1.5,true]} ] })",
       R"(\{"commands":\[\{"id":"c1","payload":null,"type":"get_status","x":\[1\.5,true\]\},NEW\],"version":2\})"},
  };
  for (const Case& c : cases) {
    FakeDrive fresh;
    // Overrides the fixture's URL for this round, so each case starts with an empty folder of its
    // own.
    ScopedEnv point("VELTRIMAK_DRIVE_API_URL", fresh.url());
    if (c.before) fresh.put("command_queue.json", *c.before);
    auto queued = queue_force_logout("at", "tok-1");
    ASSERT_TRUE(queued) << c.name << ": " << queued.error();
    std::string pattern = c.expected;
    // Only the first NEW is replaced, so a pattern must contain it exactly once. Without it, find
    // gives npos and replace throws.
    pattern.replace(pattern.find("NEW"), 3, entry_pattern("tok-1"));
    // Guards the index below, and shows that an existing queue was replaced and not joined by a
    // second file.
    ASSERT_EQ(fresh.files().size(), 1u) << c.name;
    EXPECT_TRUE(std::regex_match(fresh.files()[0].content, std::regex(pattern)))
        << c.name << ": " << fresh.files()[0].content;
  }
}

TEST_F(SessionFiles, TheEntryIdIsLogoutAndAUuid) {
  ASSERT_TRUE(queue_force_logout("at", "t"));
  ASSERT_TRUE(queue_force_logout("at", "u"));
  auto queue = Json::parse(content("command_queue.json").value());
  ASSERT_EQ(queue["commands"].size(), 2u);
  const std::string id = queue["commands"][0]["id"];
  // "logout_" has 7 characters and the UUID 36, which makes 43.
  EXPECT_EQ(id.size(), 43u);
  EXPECT_NE(id, queue["commands"][1]["id"].get<std::string>());
  // The payload needs a second parse because it is a string within the queue. Finding "u" at index
  // 1 shows that the later call was appended last.
  EXPECT_EQ(Json::parse(queue["commands"][1]["payload"].get<std::string>())["new_session_token"], "u");
}

TEST_F(SessionFiles, AQueueThatCannotBeExtendedStaysAsItWas) {
  struct Case {
    const char* name;
    std::string content;
    // The step to break and the HTTP status it answers with; none when the content itself is the
    // obstacle.
    std::optional<std::pair<DriveStep, int>> failure;
    std::string error;
  };
  const std::string invalid = "Invalid command_queue structure";
  // The first four are valid JSON of the wrong shape. They are refused, unlike unparsable text,
  // which is overwritten.
  const Case cases[] = {
      {"an array", "[]", std::nullopt, invalid},
      {"null", "null", std::nullopt, invalid},
      {"no commands", R"({"other":[]})", std::nullopt, invalid},
      {"commands not an array", R"({"commands":{"id":"1"}})", std::nullopt, invalid},
      {"the read fails", R"({"commands":[{"id":"keep"}]})", std::pair{DriveStep::Read, 503},
       "Drive download failed: busy"},
      {"the search fails", R"({"commands":[{"id":"keep"}]})", std::pair{DriveStep::Search, 500},
       "Drive search failed (500 Internal Server Error): busy"},
      {"the replacement fails", R"({"commands":[]})", std::pair{DriveStep::Replace, 500},
       "Drive update failed: busy"},
  };
  for (const Case& c : cases) {
    FakeDrive fresh;
    ScopedEnv point("VELTRIMAK_DRIVE_API_URL", fresh.url());
    const std::string id = fresh.put("command_queue.json", c.content);
    if (c.failure) fresh.fail(c.failure->first, c.failure->second, "busy");
    auto queued = queue_force_logout("at", "tok");
    ASSERT_FALSE(queued) << c.name;
    EXPECT_EQ(queued.error(), c.error) << c.name;
    // Compared as text, so even a rewrite that only changed spacing or key order would fail.
    EXPECT_EQ(fresh.file(id)->content, c.content) << c.name;
    EXPECT_EQ(fresh.files().size(), 1u) << c.name;
  }
}

}  // namespace
}  // namespace vk
