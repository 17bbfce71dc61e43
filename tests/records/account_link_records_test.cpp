/*
 * Pins down how account-link records are read from JSON text: which shapes are taken, and the
 * exact words, line and column of each refusal. Each test runs a table of texts through one parser
 * with `expect_reading`, then parses some texts again to look at the values themselves. The
 * records share their rules: a record may come as an object or as an array in declaration order,
 * and unknown object members are skipped. The tests share no state and can run in any order.
 */
#include "records/account_link_records.h"

#include <gtest/gtest.h>

#include "records/reading_cases.h"

namespace vk {
namespace {

using reading_test::expect_reading;
using reading_test::ReadCase;

// Reads the tokens in both forms, writes them back and also builds them from an already parsed
// value. The array form has no names to go by, so it must hold exactly three elements: two give a
// length error, while a fourth is reported as trailing characters.
TEST(AccountLinkRecords, QuilmTokens) {
  // The column is part of the expected message. For a missing field or a short array it is the
  // last character before the closing bracket: `["a","r"]` has its `]` at 9 and fails at 8. For a
  // wrong number, string or null it is the value's last character: `null` fills 37 to 40 and fails
  // at 40. A repeated key fails at the end of its second name, before its value is read.
  const ReadCase cases[] = {
      {"extra member",
       R"({"access_token":"a","refresh_token":"r","expires_at":1,"token_type":"Bearer"})", ""},
      {"array form", R"(["a","r",-5])", ""},
      {"array of two", R"(["a","r"])",
       "invalid length 2, expected struct QuilmTokens with 3 elements at line 1 column 8"},
      {"array of four", R"(["a","r",1,2])", "trailing characters at line 1 column 12"},
      {"no expires_at", R"({"access_token":"a","refresh_token":""})",
       "missing field `expires_at` at line 1 column 38"},
      {"expires_at with fraction",
       R"({"access_token":"a","refresh_token":"","expires_at":1700000000.5})",
       "invalid type: floating point `1700000000.5`, expected i64 at line 1 column 64"},
      {"expires_at beyond i64",
       R"({"access_token":"a","refresh_token":"","expires_at":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 71"},
      {"refresh_token null", R"({"access_token":"a","refresh_token":null,"expires_at":1})",
       "invalid type: null, expected a string at line 1 column 40"},
      {"repeated key", R"({"access_token":"a","access_token":"b"})",
       "duplicate field `access_token` at line 1 column 34"},
      {"not a record", R"("a")",
       "invalid type: string \"a\", expected struct QuilmTokens at line 1 column 3"},
  };
  expect_reading(cases, parse_quilm_tokens);

  // The lowest i64 is written as a subtraction because 9223372036854775808 does not fit a signed
  // 64-bit literal, and the minus sign would only apply afterwards. The quotes inside the token
  // make the writer escape them and the reader undo it.
  const QuilmTokens t{"ya29.\"a\"", "", -9223372036854775807 - 1};
  const std::string text = serialize_quilm_tokens(t);
  EXPECT_EQ(
      text,
      R"({"access_token":"ya29.\"a\"","refresh_token":"","expires_at":-9223372036854775808})");
  auto back = parse_quilm_tokens(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->access_token, t.access_token);
  EXPECT_EQ(back->expires_at, t.expires_at);
  // Spaces around the record are allowed, and a record read from an array is written back as an
  // object, so the array form does not survive a round trip.
  auto array = parse_quilm_tokens(R"( ["a","r",-5] )");
  ASSERT_TRUE(array);
  EXPECT_EQ(serialize_quilm_tokens(*array),
            R"({"access_token":"a","refresh_token":"r","expires_at":-5})");

  // The `tokens` argument comes as a value: the later of two keys has won already.
  auto arg = quilm_tokens_from_value(
      Json::parse(R"({"access_token":"a","refresh_token":"r","expires_at":1,"expires_at":2})"));
  ASSERT_TRUE(arg) << arg.error();
  EXPECT_EQ(arg->expires_at, 2);
  // The same length error as from text, but without line and column: a parsed value no longer
  // knows its place in the text.
  EXPECT_EQ(quilm_tokens_from_value(Json::parse(R"(["a","r"])")).error(),
            "invalid length 2, expected struct QuilmTokens with 3 elements");
}

// `refresh_token` is the one optional field. An object may leave it out or give null, but an array
// must keep its place with null: in `["a",1]` the 1 is taken for `refresh_token` and refused as no
// string, before the length matters.
TEST(AccountLinkRecords, TokenResponse) {
  const ReadCase cases[] = {
      {"exchange reply",
       R"({"access_token":"a","expires_in":3599,"refresh_token":"r","scope":"x","token_type":"Bearer","id_token":"e"})",
       ""},
      {"refresh reply without refresh_token", R"({"access_token":"a","expires_in":3599})", ""},
      {"refresh_token null", R"({"access_token":"a","refresh_token":null,"expires_in":1})", ""},
      {"array with null", R"(["a",null,1])", ""},
      {"array leaving out refresh_token", R"(["a",1])",
       "invalid type: integer `1`, expected a string at line 1 column 6"},
      {"array of one", R"(["a"])",
       "invalid length 1, expected struct TokenResponse with 3 elements at line 1 column 4"},
      {"no expires_in", R"({"access_token":"a","refresh_token":"r"})",
       "missing field `expires_in` at line 1 column 39"},
      {"no access_token", R"({"expires_in":1})",
       "missing field `access_token` at line 1 column 15"},
      {"expires_in as text", R"({"access_token":"a","expires_in":"3599"})",
       "invalid type: string \"3599\", expected i64 at line 1 column 39"},
      {"error reply", R"({"error":"invalid_grant","error_description":"Bad Request"})",
       "missing field `access_token` at line 1 column 58"},
  };
  expect_reading(cases, parse_token_response);

  auto with = parse_token_response(cases[0].text);
  ASSERT_TRUE(with);
  EXPECT_EQ(with->refresh_token, "r");
  EXPECT_EQ(with->expires_in, 3599);
  // These indexes pick table rows by position: left out, null in an object, null in an array.
  // Adding or moving rows above them changes what is checked here.
  for (const std::string& text : {cases[1].text, cases[2].text, cases[3].text}) {
    auto without = parse_token_response(text);
    ASSERT_TRUE(without);
    EXPECT_FALSE(without->refresh_token) << text;
  }
}

TEST(AccountLinkRecords, ActiveSession) {
  const char* full = R"({
  "version": 2,
  "device_id_hash": "0123456789abcdef",
  "email": "ana@example.com",
  "client_name": "PC-ana",
  "last_seen": "2024-05-01T10:00:00Z",
  "session_token": "7c9e6679-7425-40de-944b-e07fc1f90ae7"
})";
  // `version` is a u32, so 4294967296, one past the highest value, is refused just like -1. When
  // several fields are missing, only the first in declaration order is named: with `session_token`
  // alone, that is `version`.
  const ReadCase cases[] = {
      {"pretty file", full, ""},
      {"array form", R"([1,"h","e","c","l","s"])", ""},
      {"no session_token",
       R"({"version":1,"device_id_hash":"h","email":"e","client_name":"c","last_seen":"l"})",
       "missing field `session_token` at line 1 column 79"},
      {"first missing in declaration order", R"({"session_token":"s"})",
       "missing field `version` at line 1 column 20"},
      {"version -1", R"({"version":-1})",
       "invalid value: integer `-1`, expected u32 at line 1 column 13"},
      {"version 4294967296", R"({"version":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 21"},
      {"array of five", R"([1,"h","e","c","l"])",
       "invalid length 5, expected struct ActiveSession with 6 elements at line 1 column 18"},
      {"text after the record", R"([1,"h","e","c","l","s"] x)",
       "trailing characters at line 1 column 25"},
  };
  expect_reading(cases, parse_active_session);

  auto s = parse_active_session(full);
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->version, 2u);
  EXPECT_EQ(s->device_id_hash, "0123456789abcdef");
  EXPECT_EQ(s->client_name, "PC-ana");
  EXPECT_EQ(s->session_token, "7c9e6679-7425-40de-944b-e07fc1f90ae7");
}

// One bad command fails the whole queue, even when the commands before it are good. An object
// found where a string belongs is reported just before its opening brace: the brace of `payload`
// is character 87, the error says 86.
TEST(AccountLinkRecords, CommandQueue) {
  const ReadCase cases[] = {
      {"empty queue", R"({"commands":[]})", ""},
      {"no commands", "{}", "missing field `commands` at line 1 column 1"},
      {"commands null", R"({"commands":null})",
       "invalid type: null, expected a sequence at line 1 column 16"},
      {"payload as object, the whole queue fails",
       R"({"commands":[{"id":"1","type":"get_status"},{"id":"2","type":"force_logout","payload":{"reason":"x"}}]})",
       "invalid type: map, expected a string at line 1 column 86"},
      {"payload as number", R"({"commands":[{"id":"1","type":"t","payload":5}]})",
       "invalid type: integer `5`, expected a string at line 1 column 45"},
      {"command without type", R"({"commands":[{"id":"1"}]})",
       "missing field `type` at line 1 column 22"},
      {"command as [id, type]", R"({"commands":[["1","t"]]})",
       "invalid length 2, expected struct RemoteCommand with 3 elements at line 1 column 21"},
      {"command as [id, type, null]", R"({"commands":[["1","t",null]]})", ""},
      {"queue as array", R"([[["1","t",null]]])", ""},
      {"queue as empty array", "[]",
       "invalid length 0, expected struct CommandQueue with 1 element at line 1 column 1"},
  };
  expect_reading(cases, parse_command_queue);

  // The two adjacent literals join into one text. Its `extra` and `updated_at` members are unknown
  // and must not disturb the reading.
  auto q = parse_command_queue(
      R"({"commands":[{"id":"a","type":"get_status","extra":[{"x":1}]},)"
      R"({"id":"b","type":"force_logout","payload":"{\"reason\":\"otro equipo\"}"}],"updated_at":"t"})");
  ASSERT_TRUE(q) << q.error();
  ASSERT_EQ(q->commands.size(), 2u);
  EXPECT_EQ(q->commands[0].type, "get_status");
  EXPECT_FALSE(q->commands[0].payload);
  ASSERT_TRUE(q->commands[1].payload);
  // `payload` is a string that itself holds JSON, so it takes a second parse to reach `reason`.
  EXPECT_EQ(Json::parse(*q->commands[1].payload)["reason"], "otro equipo");
}

// Files follow the queue's rule: one entry without a name fails the entire listing instead of
// being dropped.
TEST(AccountLinkRecords, FileList) {
  const ReadCase cases[] = {
      {"no files", R"({"files":[]})", ""},
      {"drive reply",
       R"({"kind":"drive#fileList","incompleteSearch":false,"files":[{"kind":"drive#file","mimeType":"application/json","id":"1a","name":"pairing.json"}]})",
       ""},
      {"no files member", R"({"kind":"drive#fileList"})",
       "missing field `files` at line 1 column 24"},
      {"file without name, the listing fails", R"({"files":[{"id":"1","name":"a"},{"id":"2"}]})",
       "missing field `name` at line 1 column 41"},
      {"file as array", R"({"files":[["1","a"]]})", ""},
      {"file as short array", R"({"files":[["1"]]})",
       "invalid length 1, expected struct DriveFile with 2 elements at line 1 column 14"},
      {"files as object", R"({"files":{}})",
       "invalid type: map, expected a sequence at line 1 column 9"},
  };
  expect_reading(cases, parse_file_list);

  auto list = parse_file_list(cases[1].text);
  ASSERT_TRUE(list);
  // An ASSERT, since the lines below index the first file and must not run on an empty list.
  ASSERT_EQ(list->files.size(), 1u);
  EXPECT_EQ(list->files[0].id, "1a");
  EXPECT_EQ(list->files[0].name, "pairing.json");
}

}  // namespace
}  // namespace vk
