// The model picker's lists from fake providers on 127.0.0.1: filters,
// labels, the order and the failures.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "ai_engine/cloud.h"
#include "network/fake_http.h"

namespace vk {
namespace {

using test::FakeHttpServer;

// Keeps the order of the options, so one comparison of the result checks the filter and the sort
// together.
std::vector<std::string> ids(const std::vector<ModelOption>& options) {
  std::vector<std::string> out;
  for (const auto& o : options) out.push_back(o.id);
  return out;
}

// Gives the list shape that the OpenAI and DeepSeek tests share. The ids go out in the order
// given, so a test can send them unsorted and leave the sorting to the code under test.
std::string openai_list(const std::vector<std::string>& models) {
  // Starts as an array, so a call with no models would dump as [] and not as null.
  Json data = Json::array();
  for (const auto& id : models) data.push_back({{"id", id}, {"object", "model"}});
  return Json{{"data", data}, {"object", "list"}}.dump();
}

// The three provider addresses lead to one server, so its request log shows a call to any of these
// providers, and an empty log proves that none was asked.
class ModelListTest : public ::testing::Test {
 protected:
  // The server is a member and already exists here, so its address is known before the test body
  // runs.
  void SetUp() override {
    ::setenv(kOpenAIUrlEnv, server_.url().c_str(), 1);
    ::setenv(kDeepSeekUrlEnv, server_.url().c_str(), 1);
    ::setenv(kGoogleAIUrlEnv, server_.url().c_str(), 1);
  }
  // The environment belongs to the whole process: without this, later tests would inherit the
  // address of a server that is gone.
  void TearDown() override {
    ::unsetenv(kOpenAIUrlEnv);
    ::unsetenv(kDeepSeekUrlEnv);
    ::unsetenv(kGoogleAIUrlEnv);
  }
  FakeHttpServer server_;
};

TEST_F(ModelListTest, OpenAIKeepsChatModelsAndPutsTheDefaultFirst) {
  // Eight ids go in and five come out. The dated gpt-4o snapshot, whisper-1 and the realtime
  // preview are dropped, each for a different reason.
  server_.reply("GET", "/v1/models", 200,
                openai_list({"gpt-4o-2024-08-06", "o3-mini", "gpt-4.1-mini", "whisper-1",
                             "gpt-4o-mini", "gpt-4o-realtime-preview", "gpt-4-0613",
                             "omni-moderation-latest"}));
  auto listed = list_provider_models(AIProvider::OpenAI, "sk-o");
  ASSERT_TRUE(listed.has_value()) << listed.error();
  // The ids with ranks 0 and 1 lead. The other three follow in label order: "gpt" before "o3", and
  // "o3" before "om", since a digit sorts before a letter.
  EXPECT_EQ(ids(*listed), (std::vector<std::string>{"gpt-4o-mini", "gpt-4.1-mini", "gpt-4-0613",
                                                    "o3-mini", "omni-moderation-latest"}));
  // This list carries no display name, so the id serves as the label.
  EXPECT_EQ((*listed)[0].label, "gpt-4o-mini");
  auto seen = server_.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].authorization, "Bearer sk-o");
  // The key travels in the header only; the Google list below does the reverse.
  EXPECT_EQ(seen[0].query, "");
}

TEST(OpenAIModelFilter, PrefixesExcludedWordsAndDatedSnapshots) {
  struct Case {
    const char* id;
    bool kept;
  };
  // Upper case passes, so the match ignores case. An excluded word wins over a good prefix, as in
  // gpt-4o-mini-tts. A snapshot is dropped only for a full date with four, two and two digits:
  // -0613, -24-07-18, -2025-4-16 and -2024-08-x6 each miss that form and stay.
  const Case cases[] = {
      {"gpt-4o", true},           {"GPT-4O-MINI", true},          {"o1", true},
      {"", false},                {"text-davinci", false},        {"gpt-4o-audio-preview", false},
      {"gpt-image-1", false},     {"gpt-4o-search-preview", false}, {"gpt-4o-transcribe", false},
      {"gpt-4o-mini-tts", false}, {"codex-mini", false},          {"o4-codex", false},
      {"gpt-4o-mini-2024-07-18", false}, {"2024-07-18", false},   {"gpt-4-0613", true},
      {"gpt-4o-24-07-18", true},  {"o3-2025-4-16", true},         {"gpt-4o-2024-08-x6", true},
  };
  for (const Case& c : cases) EXPECT_EQ(openai_model_filter(c.id), c.kept) << c.id;
}

TEST(GoogleModelFilter, GemmaOrGeminiWithoutTheExcludedWords) {
  struct Case {
    const char* name;
    bool kept;
  };
  // The family name is found in either case, but an excluded word outranks it: the embedding, tts
  // and aqa entries are refused although they contain gemini or gemma.
  const Case cases[] = {
      {"models/gemini-2.5-flash", true}, {"models/Gemma-3-27B-IT", true},
      {"models/text-bison", false},      {"models/gemini-2.5-flash-preview-tts", false},
      {"models/gemini-embedding-001", false}, {"models/embed-gemma", false},
      {"models/aqa-gemini", false},
  };
  for (const Case& c : cases) EXPECT_EQ(google_model_filter(c.name), c.kept) << c.name;
}

TEST(ModelSortRank, TheTableByProvider) {
  struct Case {
    AIProvider provider;
    const char* id;
    int rank;
  };
  // A lower rank sorts earlier, and 10 is the rank of ids that match no entry. Unlike the filters,
  // the rank heeds case: GPT-4o-mini gets 10 where gpt-4o-mini gets 0, so an oddly cased id can be
  // kept and still sort late.
  const Case cases[] = {
      {AIProvider::Local, "anything", 0},
      {AIProvider::Google, "models/gemma-4-26b-a4b-it", 0},
      {AIProvider::Google, "models/gemma-4-31b-it", 1},
      {AIProvider::Google, "models/gemma-3-1b", 2},
      {AIProvider::Google, "models/Gemma-3", 10},
      {AIProvider::Google, "models/gemini-pro", 10},
      {AIProvider::OpenAI, "gpt-4o-mini", 0},
      {AIProvider::OpenAI, "gpt-4.1-mini", 1},
      {AIProvider::OpenAI, "gpt-5-mini", 2},
      {AIProvider::OpenAI, "gpt-4o", 3},
      {AIProvider::OpenAI, "o3-mini", 3},
      {AIProvider::OpenAI, "", 10},
      {AIProvider::OpenAI, "GPT-4o-mini", 10},
      {AIProvider::DeepSeek, "deepseek-chat", 0},
      {AIProvider::DeepSeek, "deepseek-reasoner", 1},
  };
  for (const Case& c : cases) EXPECT_EQ(model_sort_rank(c.provider, c.id), c.rank) << c.id;
}

TEST_F(ModelListTest, GoogleFiltersByMethodAndNameAndLabelsWithoutThePrefix) {
  // Four of the eight entries fall out: one for its name although it has generateContent, and
  // three because their method list is missing, empty or without generateContent. The page token
  // is there to show that a second page is not fetched, which the single request below confirms.
  server_.reply("GET", "/v1beta/models", 200, R"({"models":[
    {"name":"models/gemini-2.5-flash","displayName":"Gemini 2.5 Flash",
     "supportedGenerationMethods":["generateContent","countTokens"]},
    {"name":"models/gemini-embedding-001","supportedGenerationMethods":["generateContent"]},
    {"name":"models/gemini-nomethods"},
    {"name":"models/gemini-empty","supportedGenerationMethods":[]},
    {"name":"models/gemini-embedonly","supportedGenerationMethods":["embedContent"]},
    {"name":"models/models/Gemma-3-27B-IT","supportedGenerationMethods":["generateContent"]},
    {"name":"models/gemma-4-26b-a4b-it","displayName":"","supportedGenerationMethods":["generateContent"]},
    {"name":"models/gemma-4-31b-it","supportedGenerationMethods":["generateContent"]}
  ],"nextPageToken":"more"})");
  auto listed = list_provider_models(AIProvider::Google, "a+b");
  ASSERT_TRUE(listed.has_value()) << listed.error();
  ASSERT_EQ(listed->size(), 4u);
  // The two gemma-4 models come first by rank. The other two follow by label, "Gemini 2.5 Flash"
  // before "Gemma-3-27B-IT".
  EXPECT_EQ(ids(*listed), (std::vector<std::string>{"models/gemma-4-26b-a4b-it", "models/gemma-4-31b-it",
                                                    "models/gemini-2.5-flash",
                                                    "models/models/Gemma-3-27B-IT"}));
  EXPECT_EQ((*listed)[0].label, "");  // an empty display name stays
  // Without a displayName field the label is made from the name, less its prefix.
  EXPECT_EQ((*listed)[1].label, "gemma-4-31b-it");
  EXPECT_EQ((*listed)[2].label, "Gemini 2.5 Flash");
  // A doubled prefix comes off the label completely, while the id above keeps both parts.
  EXPECT_EQ((*listed)[3].label, "Gemma-3-27B-IT");
  auto seen = server_.requests();
  ASSERT_EQ(seen.size(), 1u);
  // The plus must be encoded, since a bare one in a query string is read as a space.
  EXPECT_EQ(seen[0].query, "key=a%2Bb");
  EXPECT_EQ(seen[0].authorization, "");
}

TEST_F(ModelListTest, DeepSeekListsEverythingWithTheDefaultFirstThenByLabel) {
  // Ids such as "a" and "b" would fail the OpenAI filter; here they stay. Past deepseek-chat the
  // label decides, so "ab" lands between "a" and "b", and deepseek-reasoner comes last.
  server_.reply("GET", "/models", 200, openai_list({"deepseek-reasoner", "b", "deepseek-chat", "a", "ab"}));
  auto listed = list_provider_models(AIProvider::DeepSeek, "sk-d");
  ASSERT_TRUE(listed.has_value()) << listed.error();
  EXPECT_EQ(ids(*listed),
            (std::vector<std::string>{"deepseek-chat", "a", "ab", "b", "deepseek-reasoner"}));
}

TEST_F(ModelListTest, LocalListsTheCatalogWithoutARequest) {
  // An empty key is no failure here, because the local catalog needs none.
  auto listed = list_provider_models(AIProvider::Local, "");
  ASSERT_TRUE(listed.has_value()) << listed.error();
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_EQ((*listed)[0].id, "Qwen3-1.7B-Q4_K_M");
  EXPECT_EQ((*listed)[0].label, "Qwen3 1.7B");
  EXPECT_EQ((*listed)[1].label, "Qwen3 4B");
  EXPECT_EQ((*listed)[2].label, "Qwen3 8B");
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(ModelListTest, EmptyInvalidAndRefusedReplies) {
  struct Case {
    AIProvider provider;
    const char* path;
    int status;
    const char* body;
    const char* error;  // empty: an empty list
  };
  // A missing list is an invalid reply, but an empty one, or one whose entries are all filtered
  // out, is a success with no models. One entry without its name or id spoils the whole reply. A
  // 401 is an auth failure even with an empty body, and a 500 becomes the list's own failure.
  const Case cases[] = {
      {AIProvider::Google, "/v1beta/models", 200, "{}", "AI_PROVIDER_RESPONSE_INVALID"},
      {AIProvider::Google, "/v1beta/models", 200, R"({"models":[]})", ""},
      {AIProvider::Google, "/v1beta/models", 200, R"({"models":[{"displayName":"x"}]})",
       "AI_PROVIDER_RESPONSE_INVALID"},
      {AIProvider::OpenAI, "/v1/models", 200, R"({"data":[]})", ""},
      {AIProvider::OpenAI, "/v1/models", 200, R"({"data":[{"id":"whisper-1"}]})", ""},
      {AIProvider::OpenAI, "/v1/models", 200, "{}", "AI_PROVIDER_RESPONSE_INVALID"},
      {AIProvider::DeepSeek, "/models", 200, R"({"data":[{}]})", "AI_PROVIDER_RESPONSE_INVALID"},
      {AIProvider::OpenAI, "/v1/models", 401, R"({"error":{"message":"bad"}})",
       "AI_PROVIDER_AUTH_INVALID"},
      {AIProvider::Google, "/v1beta/models", 401, "", "AI_PROVIDER_AUTH_INVALID"},
      {AIProvider::DeepSeek, "/models", 500, "oops", "AI_PROVIDER_MODELS_FETCH_FAILED"},
  };
  for (const Case& c : cases) {
    // A new server for each case, so no earlier reply can answer. The variables are pointed at it
    // again, and TearDown clears them.
    FakeHttpServer server;
    for (const char* env : {kOpenAIUrlEnv, kDeepSeekUrlEnv, kGoogleAIUrlEnv})
      ::setenv(env, server.url().c_str(), 1);
    server.reply("GET", c.path, c.status, c.body);
    // The log goes to stdout. The capture is closed before the first assertion, so an early return
    // cannot leave it open.
    testing::internal::CaptureStdout();
    auto listed = list_provider_models(c.provider, "k");
    const std::string log = testing::internal::GetCapturedStdout();
    if (std::string(c.error).empty()) {
      ASSERT_TRUE(listed.has_value()) << c.body << ": " << listed.error();
      EXPECT_TRUE(listed->empty()) << c.body;
    } else {
      EXPECT_EQ(listed.error(), c.error) << c.path << " " << c.body;
    }
    // Only a refused status must leave this line; the log of the 200 cases is not checked.
    if (c.status != 200) {
      EXPECT_NE(log.find("models list failed: "), std::string::npos) << log;
    }
  }
}

TEST_F(ModelListTest, UnsentListsFailAsFetchFailed) {
  // A good reply stands ready, so a request that got out by mistake would succeed and show up.
  server_.reply("GET", "/v1/models", 200, openai_list({"gpt-4o"}));
  // A carriage return cannot be part of a header value, so the call ends before anything is sent.
  EXPECT_EQ(list_provider_models(AIProvider::OpenAI, "bad\rkey").error(),
            "AI_PROVIDER_MODELS_FETCH_FAILED");
  EXPECT_TRUE(server_.requests().empty());
  ::setenv(kDeepSeekUrlEnv, test::closed_loopback_url().c_str(), 1);
  EXPECT_EQ(list_provider_models(AIProvider::DeepSeek, "k").error(),
            "AI_PROVIDER_MODELS_FETCH_FAILED");
  // A provider address whose port does not parse (past int, or one that
  // would wrap onto this server) ends as the list's own failure.
  const std::string port = server_.url().substr(server_.url().rfind(':') + 1);
  // The first port is too large for a 32-bit int. The second adds 65536: with the server on 40000
  // it reads 105536, which cut to 16 bits would be 40000 again.
  for (const std::string& url : {std::string("https://127.0.0.1:99999999999"),
                                 "http://127.0.0.1:" + std::to_string(65536 + std::stoi(port))}) {
    ::setenv(kOpenAIUrlEnv, url.c_str(), 1);
    EXPECT_EQ(list_provider_models(AIProvider::OpenAI, "k").error(),
              "AI_PROVIDER_MODELS_FETCH_FAILED")
        << url;
  }
  // A wrapped port would have reached this server and left a request here.
  EXPECT_TRUE(server_.requests().empty());
}

}  // namespace
}  // namespace vk
