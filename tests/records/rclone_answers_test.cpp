/*
 * Checks the readers for the JSON that rclone prints: free space, file listings and the config
 * dump. The same three readers meet stored answers, then tables of small texts with exact errors,
 * and last the output of an installed rclone. The stored answers and tables need no rclone on the
 * machine, while the live test skips itself if the program is not there. Texts come from fixture,
 * run or literals and go straight to a reader, whose result is either the record or an error text.
 */
#include "records/rclone_answers.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "records/reading_cases.h"

namespace vk {
namespace {

using reading_test::expect_reading;
using reading_test::ReadCase;

namespace fs = std::filesystem;

// Answers captured from Debian's rclone 1.60.1 on a local and an alias remote.
std::string fixture(const char* name) {
  // Binary mode keeps the bytes as stored, which matters because an error's line and column are
  // compared below. A file that can't be opened yields an empty string, so it shows up as a parse
  // error in the calling test.
  std::ifstream in(fs::path(VK_SOURCE_DIR) / "tests/records/fixtures" / name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Gives an empty string for a result that read. A text that was expected to fail but reads
// therefore shows up as a mismatch of strings, without touching an error that isn't there.
template <class R>
std::string error_of(const R& r) {
  return r ? "" : r.error();
}

TEST(RcloneAnswers, CapturedAnswersRead) {
  auto space = parse_remote_space_info(fixture("rclone_about_local.json"));
  ASSERT_TRUE(space) << space.error();
  EXPECT_TRUE(space->total && space->used && space->free);
  EXPECT_GT(*space->total, *space->free);
  // This answer has no trashed member, and the field stays empty instead of becoming 0.
  EXPECT_FALSE(space->trashed);

  auto files = parse_remote_file_list(fixture("rclone_lsjson_file.json"));
  ASSERT_TRUE(files) << files.error();
  ASSERT_EQ(files->size(), 1u);
  EXPECT_EQ((*files)[0].Path, "a.txt");
  EXPECT_EQ((*files)[0].Name, "a.txt");
  EXPECT_EQ((*files)[0].Size, 6u);
  EXPECT_EQ((*files)[0].ModTime, "2024-03-05T10:20:30.123456789Z");

  // rclone gives a folder the size -1; such a listing is refused whole.
  EXPECT_EQ(error_of(parse_remote_file_list(fixture("rclone_lsjson_folder.json"))),
            "invalid value: integer `-1`, expected u64 at line 3 column 36");

  auto dump = parse_rclone_config_dump(fixture("rclone_config_dump.json"));
  ASSERT_TRUE(dump) << dump.error();
  EXPECT_EQ(dump->size(), 3u);
  EXPECT_EQ(dump->at("localdisk").at("type"), "local");
  EXPECT_EQ(dump->at("box").at("remote"), "/tmp/vkrc/data");
  const auto& drive = dump->at("gdrive_1a2b");
  EXPECT_EQ(drive.at("type"), "drive");
  // The token setting is itself JSON packed into a string. The dump reader leaves it as text, so
  // it takes a second parse to reach refresh_token.
  const Json token = Json::parse(drive.at("token").get<std::string>());
  EXPECT_EQ(token["refresh_token"], "1//fake");
}

TEST(RcloneAnswers, SpaceAnswer) {
  // Each member may be absent or null in an object, yet the array form needs all four places:
  // [10,null,6,1] reads and [10,4,6] fails with length 3. Sizes must be written as integers. 1e3
  // is treated as the floating point 1000.0, and 18446744073709551616, one above the u64 limit,
  // also turns into a floating point number and is refused for its type.
  const ReadCase cases[] = {
      {"all four and one more", R"({"total":10,"used":4,"free":6,"trashed":1,"other":{"x":[1]}})",
       ""},
      {"only used", R"({"used":4})", ""},
      {"empty object", "{}", ""},
      {"total null", R"({"total":null,"used":1})", ""},
      {"array of four", "[10,null,6,1]", ""},
      {"array of three", "[10,4,6]",
       "invalid length 3, expected struct RemoteSpaceInfo with 4 elements at line 1 column 7"},
      {"array of five", "[10,4,6,1,2]", "trailing characters at line 1 column 11"},
      {"negative total", R"({"total":-1})",
       "invalid value: integer `-1`, expected u64 at line 1 column 11"},
      {"fraction", R"({"total":1.5})",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 12"},
      {"exponent", R"({"total":1e3})",
       "invalid type: floating point `1000.0`, expected u64 at line 1 column 12"},
      {"beyond u64", R"({"total":18446744073709551616})",
       "invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column 29"},
      {"total as text", R"({"total":"10"})",
       "invalid type: string \"10\", expected u64 at line 1 column 13"},
      {"duplicate", R"({"used":1,"used":2})", "duplicate field `used` at line 1 column 16"},
      {"a second value", "{} {}", "trailing characters at line 1 column 4"},
      {"trailing white space", "{}\n\t \r\n", ""},
      {"not an object", "5",
       "invalid type: integer `5`, expected struct RemoteSpaceInfo at line 1 column 1"},
      {"cut off", "{\"total\":", "EOF while parsing a value at line 1 column 9"},
  };
  expect_reading(cases, parse_remote_space_info);

  // Row 0 also carries an unknown member with nested content, which must be skipped without
  // disturbing the four values.
  auto full = parse_remote_space_info(cases[0].text);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->total, 10u);
  EXPECT_EQ(full->used, 4u);
  EXPECT_EQ(full->free, 6u);
  EXPECT_EQ(full->trashed, 1u);
  // The largest u64 has to survive exactly. A detour through a double would round it, since a
  // double holds only 53 significant bits.
  auto used = parse_remote_space_info(R"({"total":null,"used":18446744073709551615})");
  ASSERT_TRUE(used);
  EXPECT_FALSE(used->total || used->free || used->trashed);
  EXPECT_EQ(used->used, 18446744073709551615u);
}

TEST(RcloneAnswers, Listing) {
  // All four members of an entry are required and their names are case-sensitive. With lower-case
  // keys none of them matches, and the error names Path, the first one. Reading stops at the first
  // bad entry: in the row without ModTime the error is at column 32, inside the first object,
  // though the second entry is incomplete too.
  const ReadCase cases[] = {
      {"empty", "[]", ""},
      {"entry with more members",
       R"([{"Path":"a/b.txt","Name":"b.txt","Size":0,"ModTime":"t","IsDir":false,"Hashes":{"md5":"x"}}])",
       ""},
      {"entry as array", R"([["p","n",3,"t"]])", ""},
      {"entry array too short", R"([["p","n",3]])",
       "invalid length 3, expected struct RemoteFileInfo with 4 elements at line 1 column 11"},
      {"no ModTime", R"([{"Path":"p","Name":"n","Size":1},{"Path":"q"}])",
       "missing field `ModTime` at line 1 column 32"},
      {"lower-case keys", R"([{"path":"p","name":"n","size":1,"modtime":"t"}])",
       "missing field `Path` at line 1 column 46"},
      {"size with fraction", R"([{"Path":"p","Name":"n","Size":1.0,"ModTime":"t"}])",
       "invalid type: floating point `1.0`, expected u64 at line 1 column 34"},
      {"size null", R"([{"Path":"p","Name":"n","Size":null,"ModTime":"t"}])",
       "invalid type: null, expected u64 at line 1 column 35"},
      {"object instead of list", R"({"Path":"p"})",
       "invalid type: map, expected a sequence at line 1 column 0"},
      {"half written by a failed run", "[\n", "EOF while parsing a list at line 2 column 0"},
      {"a second list", "[] []", "trailing characters at line 1 column 4"},
  };
  expect_reading(cases, parse_remote_file_list);

  // The object has its members in reverse order and the array has them in declared order, so names
  // decide in the one and positions in the other. Both forms may stand in the same list.
  auto two = parse_remote_file_list(
      R"([{"ModTime":"2024-01-01T00:00:00Z","Size":18446744073709551615,"Name":"b","Path":"a/b"},["c","c",7,"m"]])");
  ASSERT_TRUE(two) << two.error();
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[0].Path, "a/b");
  EXPECT_EQ((*two)[0].Size, 18446744073709551615u);
  EXPECT_EQ((*two)[1].ModTime, "m");
}

TEST(RcloneAnswers, ConfigDump) {
  // Only the two outer levels are fixed: a map of remotes, each of them a map of settings. The
  // setting values may be of any JSON kind, null included, and are kept as they are.
  const ReadCase cases[] = {
      {"empty", "{}", ""},
      {"remote without settings", R"({"r":{}})", ""},
      {"any value kept", R"({"r":{"n":1,"list":[1,{"a":null}],"nil":null}})", ""},
      {"remote as text", R"({"r":"drive"})",
       "invalid type: string \"drive\", expected a map at line 1 column 12"},
      {"dump as list", "[]", "invalid type: sequence, expected a map at line 1 column 0"},
      {"trailing text", "{}x", "trailing characters at line 1 column 3"},
  };
  expect_reading(cases, parse_rclone_config_dump);

  // A repeated remote name is allowed here, whereas a repeated field in a record such as the space
  // answer is an error.
  auto one = parse_rclone_config_dump(
      R"({"g":{"type":"drive","token":"{\"access_token\":\"a\"}"},"g":{"type":"s3"},"h":{"x":[1,{"y":true}]}})");
  ASSERT_TRUE(one) << one.error();
  ASSERT_EQ(one->size(), 2u);
  // The later of two entries with one name wins.
  EXPECT_EQ(one->at("g").size(), 1u);
  EXPECT_EQ(one->at("g").at("type"), "s3");
  EXPECT_EQ(one->at("h").at("x"), Json::parse(R"([1,{"y":true}])"));

  auto token =
      parse_rclone_config_dump(R"({"g":{"type":"drive","token":"{\"access_token\":\"a\"}"}})");
  ASSERT_TRUE(token);
  // One level of escaping is removed and the value stays a string; it is not turned into an
  // object.
  EXPECT_EQ(token->at("g").at("token"), R"({"access_token":"a"})");
}

// The answers of the rclone installed here, on a local remote in a temp folder.
std::string run(const std::string& command) {
  std::string out;
  // The command goes through the shell, so callers must quote paths themselves. Input comes from
  // /dev/null so that rclone can't wait for an answer, and its messages are dropped to keep them
  // out of the JSON.
  FILE* pipe = popen((command + " </dev/null 2>/dev/null").c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  // The buffer has no terminating zero, so the byte count goes along with it. An answer longer
  // than 4096 bytes is gathered over several rounds until fread returns 0.
  for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  // The exit status is not passed on, so callers judge a run by its text alone.
  pclose(pipe);
  return out;
}

TEST(RcloneAnswers, LiveRcloneAnswersRead) {
  if (!fs::exists("/usr/bin/rclone")) GTEST_SKIP() << "rclone is not installed";
  // The process id keeps test runs going on at the same time out of each other's folders.
  const fs::path dir =
      fs::temp_directory_path() / ("vk_rclone_answers_" + std::to_string(getpid()));
  fs::create_directories(dir / "data/sub");
  // These streams are temporaries that close at the end of their statement, so the files are
  // complete before rclone starts. The five characters written here are the Size expected below.
  std::ofstream(dir / "data/f.txt") << "12345";
  std::ofstream(dir / "rclone.conf")
      << "[loc]\ntype = alias\nremote = " << (dir / "data").string() << "\n";
  // Naming the config file keeps the user's own remotes out of the test. The trailing space lets
  // the subcommands be appended directly.
  const std::string rclone = "/usr/bin/rclone --config '" + (dir / "rclone.conf").string() + "' ";

  auto space = parse_remote_space_info(run(rclone + "about loc: --json"));
  ASSERT_TRUE(space) << space.error();
  EXPECT_TRUE(space->total && space->used && space->free);

  // The path names the file and not the folder, because data also holds sub, and a listing with a
  // folder in it is refused for its size of -1. ModTime is a required member, so the command
  // explicitly keeps it.
  auto files =
      parse_remote_file_list(run(rclone + "lsjson loc:f.txt --no-mimetype --no-modtime=false"));
  ASSERT_TRUE(files) << files.error();
  ASSERT_EQ(files->size(), 1u);
  EXPECT_EQ((*files)[0].Size, 5u);
  EXPECT_EQ((*files)[0].Name, "f.txt");
  EXPECT_FALSE((*files)[0].ModTime.empty());

  auto dump = parse_rclone_config_dump(run(rclone + "config dump"));
  ASSERT_TRUE(dump) << dump.error();
  EXPECT_EQ(dump->at("loc").at("type"), "alias");
  // This comes last because each rclone command above reads its config from this folder.
  fs::remove_all(dir);
}

}  // namespace
}  // namespace vk
