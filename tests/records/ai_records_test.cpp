/*
 * Pins down the exact text in which the AI configuration, engine state and status are written, and
 * the exact errors with which bad input is refused. A configuration can be read by two routes,
 * parse_ai_config from raw text and ai_config_from_value from a parsed Json value, and one table
 * sends the same input down both. The text route adds a line and column to its errors. What was
 * read is written again with serialize_ai_config, so one string comparison covers the whole
 * record. Engine state and status become Json values instead, and write_compact_value prints those
 * with sorted keys.
 */
#include "records/ai_records.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace vk {
namespace {

// Keys stand in the order of the positional form, not in byte order. The same text serves as the
// result of reading {} and [] and as the output for a default-constructed AIConfig, so changing a
// default in the record means changing it here and in the partial-input rows below.
const char* kDefaultText =
    R"({"provider":"local","model_id":"Qwen3-4B-Q4_K_M","device":"auto","n_threads":0,"n_ctx":0,)"
    R"("max_tokens":0,"idle_timeout_secs":300,"require_confirmation":true,)"
    R"("cloud_privacy_acknowledged":false})";

// One input with its outcome on both routes. The two error columns are separate because the routes
// can disagree: a tenth array element is "trailing characters" to the text reader but "invalid
// length 10" to the value reader.
struct ConfigCase {
  const char* json;
  const char* expect;      // compact text of the result, or "" when refused
  const char* text_error;  // from parse_ai_config; "" = reads
  const char* value_error; // from the generic value; "" = reads, "-" = not JSON
};

TEST(AIConfigRecord, ReadersOfStoredTextAndIpcValue) {
  const std::string dflt = kDefaultText;
  // Absent fields take defaults, so a short array such as ["google","models/gemma-4-26b-a4b-it"]
  // reads, while an explicit null is refused. Columns count from 1. For a wrong scalar they mark
  // its last character: in {"n_threads":-1} the 1 is character 15. An unusable provider value is
  // marked where it starts, column 13 for null. A repeated n_ctx fails in text at column 18, the
  // closing quote of the second key, but reads from the value, because a Json object holds one
  // entry per key.
  const ConfigCase cases[] = {
      {"{}", kDefaultText, "", ""},
      {" [] ", kDefaultText, "", ""},
      {R"({"provider":"openai"})",
       R"({"provider":"openai","model_id":"Qwen3-4B-Q4_K_M","device":"auto","n_threads":0,)"
       R"("n_ctx":0,"max_tokens":0,"idle_timeout_secs":300,"require_confirmation":true,)"
       R"("cloud_privacy_acknowledged":false})",
       "", ""},
      {R"(["google","models/gemma-4-26b-a4b-it"])",
       R"({"provider":"google","model_id":"models/gemma-4-26b-a4b-it","device":"auto",)"
       R"("n_threads":0,"n_ctx":0,"max_tokens":0,"idle_timeout_secs":300,)"
       R"("require_confirmation":true,"cloud_privacy_acknowledged":false})",
       "", ""},
      {R"(["deepseek","m","gpu",8,4096,256,60,false,true])",
       R"({"provider":"deepseek","model_id":"m","device":"gpu","n_threads":8,"n_ctx":4096,)"
       R"("max_tokens":256,"idle_timeout_secs":60,"require_confirmation":false,)"
       R"("cloud_privacy_acknowledged":true})",
       "", ""},
      {R"(["local","m","cpu",0,0,0,0,true,false,1])", "",
       "trailing characters at line 1 column 39", "invalid length 10, expected fewer elements in array"},
      {R"({"model_id":"","temperature":0.7,"device":"cpu"})",
       R"({"provider":"local","model_id":"","device":"cpu","n_threads":0,"n_ctx":0,)"
       R"("max_tokens":0,"idle_timeout_secs":300,"require_confirmation":true,)"
       R"("cloud_privacy_acknowledged":false})",
       "", ""},
      {R"({"provider":{"google":null}})", "", "", ""},
      {R"({"provider":{ "google" : null }})", "", "", ""},
      {R"({"provider":{}})", "", "key must be a string at line 1 column 14",
       "invalid value: map, expected map with a single key"},
      {R"({"provider":{"google":null,"openai":null}})", "", "expected `}` at line 1 column 27",
       "invalid value: map, expected map with a single key"},
      {R"({"provider":{"google":1}})", "", "invalid type: integer `1`, expected unit variant at line 1 column 23",
       "invalid type: integer `1`, expected unit variant"},
      {R"({"provider":null})", "", "expected value at line 1 column 13",
       "invalid type: null, expected string or map"},
      {R"({"provider":2})", "", "expected value at line 1 column 13",
       "invalid type: integer `2`, expected string or map"},
      {R"({"provider":"OpenAI"})", "",
       "unknown variant `OpenAI`, expected one of `local`, `google`, `openai`, `deepseek` at line 1 column 20",
       "unknown variant `OpenAI`, expected one of `local`, `google`, `openai`, `deepseek`"},
      {R"({"device":"GPU"})", "",
       "unknown variant `GPU`, expected one of `auto`, `cpu`, `gpu` at line 1 column 15",
       "unknown variant `GPU`, expected one of `auto`, `cpu`, `gpu`"},
      {R"({"n_threads":-1})", "", "invalid value: integer `-1`, expected u32 at line 1 column 15",
       "invalid value: integer `-1`, expected u32"},
      {R"({"n_ctx":4294967296})", "",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 19",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"max_tokens":512.0})", "",
       "invalid type: floating point `512.0`, expected u32 at line 1 column 19",
       "invalid type: floating point `512.0`, expected u32"},
      {R"({"idle_timeout_secs":4294967296})",
       R"({"provider":"local","model_id":"Qwen3-4B-Q4_K_M","device":"auto","n_threads":0,"n_ctx":0,)"
       R"("max_tokens":0,"idle_timeout_secs":4294967296,"require_confirmation":true,)"
       R"("cloud_privacy_acknowledged":false})",
       "", ""},
      {R"({"idle_timeout_secs":-5})", "",
       "invalid value: integer `-5`, expected u64 at line 1 column 23",
       "invalid value: integer `-5`, expected u64"},
      {R"({"require_confirmation":null})", "",
       "invalid type: null, expected a boolean at line 1 column 28",
       "invalid type: null, expected a boolean"},
      {R"({"require_confirmation":0})", "",
       "invalid type: integer `0`, expected a boolean at line 1 column 25",
       "invalid type: integer `0`, expected a boolean"},
      {R"({"model_id":null})", "", "invalid type: null, expected a string at line 1 column 16",
       "invalid type: null, expected a string"},
      {R"({"n_ctx":1,"n_ctx":2})", "", "duplicate field `n_ctx` at line 1 column 18", ""},
      {R"("local")", "", "invalid type: string \"local\", expected struct AIConfig at line 1 column 7",
       "invalid type: string \"local\", expected struct AIConfig"},
      {"not json", "", "expected ident at line 1 column 2", "-"},
  };
  for (const auto& c : cases) {
    auto text = parse_ai_config(c.json);
    EXPECT_EQ(text ? "" : text.error(), c.text_error) << c.json;
    // Stays "-" when Json::parse throws, since the assignment after it is then skipped and the
    // empty catch lets the loop go on. That is how a row states that its input is not JSON.
    std::string value_error = "-";
    try {
      auto value = ai_config_from_value(Json::parse(c.json));
      value_error = value ? "" : value.error();
      // An empty expect skips the comparison, which a row needs when one route reads and the other
      // refuses, or when it checks only that reading succeeds.
      if (value && *c.expect) {
        EXPECT_EQ(serialize_ai_config(*value), c.expect) << c.json;
      }
    } catch (const Json::exception&) {
    }
    EXPECT_EQ(value_error, c.value_error) << c.json;
    if (text && *c.expect) {
      EXPECT_EQ(serialize_ai_config(*text), c.expect) << c.json;
    }
  }
  // A cloud provider without a model id keeps the record's default, not its own.
  auto openai = parse_ai_config(R"({"provider":"openai"})");
  ASSERT_TRUE(openai);
  EXPECT_EQ(openai->provider, AIProvider::OpenAI);
  EXPECT_EQ(openai->model_id, "Qwen3-4B-Q4_K_M");
  // The table rows for the wrapped form leave expect empty, so the provider that was picked is
  // checked here.
  auto wrapped = parse_ai_config(R"({"provider":{"google":null}})");
  ASSERT_TRUE(wrapped);
  EXPECT_EQ(wrapped->provider, AIProvider::Google);
}

TEST(AIConfigRecord, DefaultTextAndRoundTrip) {
  EXPECT_EQ(serialize_ai_config(AIConfig{}), kDefaultText);
  // Holds the largest u32 in n_threads and the largest u64 in idle_timeout_secs, so a narrower or
  // signed type on the way would change them. n_ctx 1 and max_tokens 2 differ so that a swap
  // shows, and the model id needs escapes for its quotes and tab as well as non-ASCII text.
  AIConfig c{AIProvider::DeepSeek, "modelo \"ñ\"\t", InferenceDevice::Cpu, 4294967295u, 1, 2,
             18446744073709551615u, false, true};
  auto back = parse_ai_config(serialize_ai_config(c));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(serialize_ai_config(*back), serialize_ai_config(c));
  // Comparing two written texts would miss a value damaged already in the first write, so the
  // riskiest fields are also compared with the original.
  EXPECT_EQ(back->model_id, c.model_id);
  EXPECT_EQ(back->idle_timeout_secs, c.idle_timeout_secs);
}

TEST(AIEngineStateRecord, TaggedByStateWithDataOnlyWhereCarried) {
  using namespace engine_state;
  struct Row {
    AIEngineState state;
    const char* text;
  };
  // States without a payload must omit "data" altogether instead of writing null. Progress is a
  // float widened to double, so 12.3f prints as 12.300000190734863 and not 12.3. JSON has no NaN,
  // so that progress becomes null while its key stays.
  const Row rows[] = {
      {NotInstalled{}, R"({"state":"NotInstalled"})"},
      {Downloading{12.3f, 5, 0}, R"({"data":{"bytes_downloaded":5,"progress":12.300000190734863,"total_bytes":0},"state":"Downloading"})"},
      {Downloading{std::numeric_limits<float>::quiet_NaN(), 0, 0},
       R"({"data":{"bytes_downloaded":0,"progress":null,"total_bytes":0},"state":"Downloading"})"},
      {Ready{}, R"({"state":"Ready"})"},
      {Loading{}, R"({"state":"Loading"})"},
      {Active{}, R"({"state":"Active"})"},
      {Unloading{}, R"({"state":"Unloading"})"},
      {Error{"AI_PROVIDER_API_KEY_MISSING"}, R"({"data":"AI_PROVIDER_API_KEY_MISSING","state":"Error"})"},
  };
  for (const auto& row : rows)
    EXPECT_EQ(write_compact_value(serialize_engine_state(row.state)), row.text) << row.text;
}

TEST(AIStatusRecord, GenericValueWithNestedRecords) {
  AIStatus s;
  s.engine_state = engine_state::Ready{};
  s.model_id = "gpt-4o-mini";
  s.provider_has_api_key = true;
  s.config.provider = AIProvider::OpenAI;
  s.config.model_id = "gpt-4o-mini";
  // The approximate size of 2500000000 exceeds 2147483647, so a signed 32-bit field could not
  // carry it.
  s.catalog = {{"Qwen3-4B-Q4_K_M", "Qwen3 4B", "http://127.0.0.1/m.gguf", 2500000000u, 32768,
                "Modelo", false, 0}};
  const Json v = serialize_ai_status(s);
  // The nested config has sorted keys here, unlike the text of serialize_ai_config, so the two
  // outputs cannot be compared as strings. index_stats was left at its default, which gives a null
  // last_update and a total of 0.
  EXPECT_EQ(write_compact_value(v),
            R"({"catalog":[{"context_window":32768,"description":"Modelo","display_name":"Qwen3 4B",)"
            R"("id":"Qwen3-4B-Q4_K_M","installed":false,"size_approx":2500000000,"size_on_disk":0,)"
            R"("url":"http://127.0.0.1/m.gguf"}],)"
            R"("config":{"cloud_privacy_acknowledged":false,"device":"auto","idle_timeout_secs":300,)"
            R"("max_tokens":0,"model_id":"gpt-4o-mini","n_ctx":0,"n_threads":0,"provider":"openai",)"
            R"("require_confirmation":true},"engine_state":{"state":"Ready"},)"
            R"("index_stats":{"last_update":null,"total_files":0},"model_id":"gpt-4o-mini",)"
            R"("model_installed":false,"model_size_bytes":0,"provider_has_api_key":true})");

  s.index_stats = {42, "2024-05-01 10:00:00"};
  s.catalog.clear();
  const Json w = serialize_ai_status(s);
  EXPECT_EQ(w.at("index_stats").at("last_update"), "2024-05-01 10:00:00");
  // An empty catalog must stay an array; a reader that iterates over it would otherwise meet null.
  EXPECT_EQ(w.at("catalog"), Json::array());
}

TEST(AIProviderArgument, ReadFromCommandArguments) {
  auto google = read_provider_arg(Json::parse(R"({"provider":"google"})"), "save_ai_provider_api_key");
  ASSERT_TRUE(google);
  EXPECT_EQ(*google, AIProvider::Google);
  auto wrapped = read_provider_arg(Json::parse(R"({"provider":{"deepseek":null}})"), "x");
  ASSERT_TRUE(wrapped);
  EXPECT_EQ(*wrapped, AIProvider::DeepSeek);
  // The command name appears twice in this message, once in the common prefix and once in the
  // reason, so both places must use the argument passed in.
  EXPECT_EQ(read_provider_arg(Json::object(), "list_ai_provider_models").error(),
            "invalid args `provider` for command `list_ai_provider_models`: command "
            "list_ai_provider_models missing required key provider");
  EXPECT_EQ(read_provider_arg(Json::parse(R"({"provider":"Google"})"), "clear_ai_provider_api_key").error(),
            "invalid args `provider` for command `clear_ai_provider_api_key`: unknown variant "
            "`Google`, expected one of `local`, `google`, `openai`, `deepseek`");
  // A null provider counts as present: it gets the type error of the provider reader, not the
  // missing-key message above.
  EXPECT_EQ(read_provider_arg(Json::parse(R"({"provider":null})"), "c").error(),
            "invalid args `provider` for command `c`: invalid type: null, expected string or map");
}

}  // namespace
}  // namespace vk
