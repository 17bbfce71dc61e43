/*
 * Checks the readers that turn JSON replies of chat and model services into C++ records. Tables of
 * texts go through expect_reading, which compares the whole error text, column included, and wants
 * success where the expected error is empty. Chosen texts are then parsed again and the record is
 * looked into, because a table row proves only that a text reads, not what was stored. The tests
 * share no state, but some pick table rows by index, so the order of those rows matters.
 */
#include "records/provider_replies.h"

#include <gtest/gtest.h>

#include "records/reading_cases.h"

namespace vk {
namespace {

using reading_test::expect_reading;
using reading_test::ReadCase;

using namespace provider;

// The column counts the characters consumed when the error arose. A missing field is noticed
// before the closing brace is consumed, so {"usage":{}} with its 12 characters gives column 11. A
// wrong scalar is reported after its last character: the null in {"choices":null} ends at column
// 15.
TEST(ProviderReplies, ChatCompletion) {
  // Rows 3 and 12 are used again below by index, so new rows belong after them or the indexes must
  // move. The last row gives every record as an array of its fields in order: the outer array
  // holds choices and usage, the inner ones go down through choice and message to the content
  // "hola", and [5] is the usage with its count.
  const ReadCase cases[] = {
      {"only an empty choices", R"({"choices":[]})", ""},
      {"no choices", R"({"usage":{}})", "missing field `choices` at line 1 column 11"},
      {"choices null", R"({"choices":null})",
       "invalid type: null, expected a sequence at line 1 column 15"},
      {"content null", R"({"choices":[{"message":{"content":null}}]})", ""},
      {"message without content", R"({"choices":[{"message":{"role":"assistant"}}]})",
       "missing field `content` at line 1 column 42"},
      {"choice without message", R"({"choices":[{"index":0}]})",
       "missing field `message` at line 1 column 22"},
      {"message as text", R"({"choices":[{"message":"hola"}]})",
       "invalid type: string \"hola\", expected struct Message at line 1 column 29"},
      {"tokens 4294967295", R"({"choices":[],"usage":{"completion_tokens":4294967295}})", ""},
      {"tokens 4294967296", R"({"choices":[],"usage":{"completion_tokens":4294967296}})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 53"},
      {"tokens -1", R"({"choices":[],"usage":{"completion_tokens":-1}})",
       "invalid value: integer `-1`, expected u32 at line 1 column 45"},
      {"tokens 7.0", R"({"choices":[],"usage":{"completion_tokens":7.0}})",
       "invalid type: floating point `7.0`, expected u32 at line 1 column 46"},
      {"usage null", R"({"choices":[],"usage":null})", ""},
      {"usage without the count", R"({"choices":[],"usage":{"prompt_tokens":3}})", ""},
      {"usage as array", R"({"choices":[],"usage":[]})",
       "invalid length 0, expected struct Usage with 1 element at line 1 column 23"},
      {"same key twice", R"({"choices":[],"choices":[]})",
       "duplicate field `choices` at line 1 column 23"},
      {"trailing white space", "{\"choices\":[]} \r\n\t", ""},
      {"text after the body", R"({"choices":[]}{})", "trailing characters at line 1 column 15"},
      {"array form", R"([[[["hola"]]],[5]])", ""},
  };
  // The count has to be written as an integer within u32: 4294967295 passes, 4294967296 is one too
  // many, and 7.0 is refused although its value is whole. A null usage or an absent count reads,
  // while choices, message and content must be present.
  expect_reading(cases, parse_chat_completion_response);

  // A reply with many members the records do not hold, such as id, finish_reason and the nested
  // details, shows that unknown keys are skipped at any of these levels without upsetting the
  // fields that follow.
  auto full = parse_chat_completion_response(
      R"({"id":"x","object":"chat.completion","choices":[{"index":0,"finish_reason":"stop",)"
      R"("message":{"role":"assistant","content":[{"type":"text","text":"ho"},{"type":"text","text":"la"}]}}],)"
      R"("usage":{"prompt_tokens":9,"completion_tokens":12,"total_tokens":21,"details":{"a":[1,{"b":null}]}}})");
  ASSERT_TRUE(full) << full.error();
  ASSERT_EQ(full->choices.size(), 1u);
  // The content is kept as a generic JSON value, so it may be a list of parts as well as plain
  // text, and the caller has to look at its kind.
  EXPECT_EQ(full->choices[0].message.content[1]["text"], "la");
  EXPECT_EQ(full->usage->completion_tokens, 12u);
  auto empty = parse_chat_completion_response(R"({"choices":[]})");
  EXPECT_TRUE(empty->choices.empty());
  EXPECT_FALSE(empty->usage);
  // Row 3 has the key with the value null, which is stored as a JSON null. Leaving the key out is
  // an error instead, as the row after it shows.
  auto null_content = parse_chat_completion_response(cases[3].text);
  EXPECT_TRUE(null_content->choices[0].message.content.is_null());
  // Row 12 has a usage object without completion_tokens. The usage is then present and only the
  // count is empty, so a caller must test both levels before using the number.
  auto no_count = parse_chat_completion_response(cases[12].text);
  ASSERT_TRUE(no_count->usage);
  EXPECT_FALSE(no_count->usage->completion_tokens);
}

// The two list formats differ in strictness: data is required in the first, while models in the
// second may be absent or null. An entry lacking its id or name fails the whole list in both.
TEST(ProviderReplies, ModelLists) {
  const ReadCase openai[] = {
      {"two models",
       R"({"object":"list","data":[{"id":"gpt-4o","object":"model","owned_by":"x"},{"id":"b"}]})",
       ""},
      {"entry without id", R"({"data":[{"id":"a"},{"object":"model"}]})",
       "missing field `id` at line 1 column 37"},
      {"no data", "{}", "missing field `data` at line 1 column 1"},
      {"data null", R"({"data":null})",
       "invalid type: null, expected a sequence at line 1 column 12"},
  };
  expect_reading(openai, parse_model_list_response);
  // A second entry with nothing but an id still counts, so the list has two elements.
  auto list = parse_model_list_response(openai[0].text);
  ASSERT_EQ(list->data.size(), 2u);
  EXPECT_EQ(list->data[0].id, "gpt-4o");

  // In object form a model needs only its name. In array form all three places must be filled, if
  // only with null: ["models/a",null,null] reads, but ["models/a"] stops with length 1.
  const ReadCase google[] = {
      {"model list",
       R"({"models":[{"name":"models/gemini-2.0-flash","displayName":"Gemini","version":"2",)"
       R"("supportedGenerationMethods":["generateContent","countTokens"]}],"nextPageToken":"t"})",
       ""},
      {"no models", "{}", ""},
      {"models null", R"({"models":null})", ""},
      {"model without name", R"({"models":[{"displayName":"x"}]})",
       "missing field `name` at line 1 column 29"},
      {"model as array", R"({"models":[["models/a",null,null]]})", ""},
      {"model array too short", R"({"models":[["models/a"]]})",
       "invalid length 1, expected struct GoogleModel with 3 elements at line 1 column 22"},
      {"method not text", R"({"models":[{"name":"a","supportedGenerationMethods":[1]}]})",
       "invalid type: integer `1`, expected a string at line 1 column 54"},
  };
  expect_reading(google, parse_google_models_response);
  auto models = parse_google_models_response(google[0].text);
  // Both the result and the optional list inside it are tested, since the next line goes through
  // the two of them to the first model.
  ASSERT_TRUE(models && models->models);
  const GoogleModel& m = models->models->at(0);
  EXPECT_EQ(m.name, "models/gemini-2.0-flash");
  EXPECT_EQ(m.displayName, "Gemini");
  EXPECT_EQ(m.supportedGenerationMethods,
            (std::vector<std::string>{"generateContent", "countTokens"}));
  // An absent list is told apart from an empty one: the optional itself is empty here.
  EXPECT_FALSE(parse_google_models_response("{}")->models);
}

TEST(ProviderReplies, GenerateContent) {
  // A part's thought is a plain flag with a default, not an optional. It may be left out, even at
  // the end of the array form ["a"], but null or 1 in its place is refused. Rows 1 and 2 are read
  // again below.
  const ReadCase cases[] = {
      {"empty object", "{}", ""},
      {"text and thought",
       R"({"candidates":[{"content":{"parts":[{"text":"mm","thought":true},{"text":"hola"}],"role":"model"},"finishReason":"STOP"}],"usageMetadata":{"promptTokenCount":3,"candidatesTokenCount":7}})",
       ""},
      {"empty part", R"({"candidates":[{"content":{"parts":[{}]}}]})", ""},
      {"thought null", R"({"candidates":[{"content":{"parts":[{"text":"a","thought":null}]}}]})",
       "invalid type: null, expected a boolean at line 1 column 62"},
      {"thought 1", R"({"candidates":[{"content":{"parts":[{"thought":1}]}}]})",
       "invalid type: integer `1`, expected a boolean at line 1 column 48"},
      {"part array without thought", R"({"candidates":[{"content":{"parts":[["a"]]}}]})", ""},
      {"part array of three", R"({"candidates":[{"content":{"parts":[["a",true,1]]}}]})",
       "trailing characters at line 1 column 47"},
      {"part empty array", R"({"candidates":[{"content":{"parts":[[]]}}]})",
       "invalid length 0, expected struct CandidatePart with 2 elements at line 1 column 37"},
      {"candidate without content", R"({"candidates":[{"finishReason":"SAFETY"}]})", ""},
      {"content as text", R"({"candidates":[{"content":"x"}]})",
       "invalid type: string \"x\", expected struct CandidateContent at line 1 column 29"},
      {"parts null", R"({"candidates":[{"content":{"parts":null}}]})", ""},
      {"count 7.0", R"({"usageMetadata":{"candidatesTokenCount":7.0}})",
       "invalid type: floating point `7.0`, expected u32 at line 1 column 44"},
      {"candidates as object", R"({"candidates":{}})",
       "invalid type: map, expected a sequence at line 1 column 14"},
  };
  expect_reading(cases, parse_generate_content_response);

  // Everything at the top level is optional, so {} is a successful parse with nothing in it, and
  // callers can't take success as a sign that there is a candidate.
  auto empty = parse_generate_content_response("{}");
  EXPECT_FALSE(empty->candidates || empty->usageMetadata);
  auto full = parse_generate_content_response(cases[1].text);
  ASSERT_TRUE(full);
  // Candidates, content and parts are each optional, and this chain relies on row 1 having all
  // three.
  const auto& parts = *full->candidates->at(0).content->parts;
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_TRUE(parts[0].thought);
  EXPECT_FALSE(parts[1].thought);
  EXPECT_EQ(parts[1].text, "hola");
  EXPECT_EQ(full->usageMetadata->candidatesTokenCount, 7u);
  // An empty part is kept as an element, with no text and with thought false, rather than being
  // dropped from the list.
  auto bare = parse_generate_content_response(cases[2].text);
  const CandidatePart& part = bare->candidates->at(0).content->parts->at(0);
  EXPECT_FALSE(part.text);
  EXPECT_FALSE(part.thought);
}

// One record serves both error formats. Fields that only one of them sends stay empty for the
// other, as status and type do below, and members such as details and param are ignored.
TEST(ProviderReplies, ErrorBody) {
  const ReadCase cases[] = {
      {"google error",
       R"({"error":{"code":429,"message":"Quota","status":"RESOURCE_EXHAUSTED","details":[{"@type":"x"}]}})",
       ""},
      {"openai error",
       R"({"error":{"message":"Bad key","type":"invalid_request_error","param":null,"code":"invalid_api_key"}})",
       ""},
      {"empty object", "{}", ""},
      {"error null", R"({"error":null})", ""},
      {"error as text", R"({"error":"boom"})",
       "invalid type: string \"boom\", expected struct ProviderErrorPayload at line 1 column 15"},
      {"message as number", R"({"error":{"message":5}})",
       "invalid type: integer `5`, expected a string at line 1 column 21"},
      {"not JSON", "<html>", "expected value at line 1 column 1"},
  };
  expect_reading(cases, parse_provider_error_envelope);

  auto google = parse_provider_error_envelope(cases[0].text);
  ASSERT_TRUE(google && google->error);
  // The code is held as a generic JSON value because it arrives as the number 429 in one format
  // and as text in the other. Comparing with Json(429) checks the kind along with the value.
  EXPECT_EQ(google->error->code, Json(429));
  EXPECT_EQ(google->error->message, "Quota");
  EXPECT_EQ(google->error->status, "RESOURCE_EXHAUSTED");
  EXPECT_FALSE(google->error->type);
  auto openai = parse_provider_error_envelope(cases[1].text);
  EXPECT_EQ(openai->error->code, Json("invalid_api_key"));
  EXPECT_EQ(openai->error->type, "invalid_request_error");
  EXPECT_FALSE(openai->error->status);
  EXPECT_FALSE(parse_provider_error_envelope("{}")->error);
  // Here null counts as no code at all, unlike the null content of a chat message, which is kept
  // as a value.
  EXPECT_FALSE(parse_provider_error_envelope(R"({"error":{"code":null}})")->error->code);
}

}  // namespace
}  // namespace vk
