// The translation commands end to end through `veltrimak-invoke`, with the
// OpenAI-compatible provider pointed at a fake chat endpoint on 127.0.0.1
// that "translates" by prefixing every text.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "ai_engine/translator/fake_translator.h"
#include "invoke_fixture.h"
#include "network/fake_http.h"
#include "records/json_conventions.h"
#include "storage/db.h"
#include "storage/settings.h"

namespace vk {
namespace {

namespace fs = std::filesystem;
using test::InvokeRun;

// The reply has the shape of a chat completion cut down to what is needed: the text sits at
// choices[0].message.content. The inner braces are nested so that the array holds one object with
// a `message` member.
std::string chat_reply(const std::string& content) {
  Json reply = {{"choices", Json::array({{{"message", {{"content", content}}}}})}};
  return reply.dump();
}

// Sets up a home whose tool talks to `server_` and has a usable OpenAI configuration. Each test
// only has to say how the endpoint answers and which command to run.
class InvokeTranslate : public test::InvokeHome {
 protected:
  void SetUp() override {
    InvokeHome::SetUp();
    // These are shell assignments meant to stand before a command, so the closing blank has to
    // stay: it parts the last value from what follows. They are set before the first `invoke`
    // below, and `server_` is already listening because members are built before SetUp.
    env_ = "VELTRIMAK_LOG=warn VELTRIMAK_OPENAI_API_URL='" + server_.url() + "' ";
    // ASSERT stops the set-up here, since a provider that was not saved would make the later
    // checks fail for another reason. The acknowledgement in this record is what the consent test
    // takes away again.
    ASSERT_EQ(invoke(R"(save_ai_config '{"config":{"provider":"openai","model_id":"gpt-fake","cloud_privacy_acknowledged":true}}')").exit_code, 0);
    ASSERT_EQ(invoke(R"(save_ai_provider_api_key '{"provider":"openai","apiKey":"k-test"}')").exit_code, 0);
  }
  fs::path i18n() const { return data() / "i18n"; }

  // The `translation_progress` payloads the tool printed, in order.
  static std::vector<Json> progress_events(const std::string& err) {
    // Lines without the marker, such as log output on the same stream, are skipped. A marked line
    // whose rest is not JSON makes `Json::parse` throw, which fails the test.
    std::vector<Json> out;
    std::istringstream lines(err);
    const std::string marker = "event translation_progress ";
    for (std::string line; std::getline(lines, line);)
      if (line.starts_with(marker)) out.push_back(Json::parse(line.substr(marker.size())));
    return out;
  }

  test::FakeHttpServer server_;
};

TEST_F(InvokeTranslate, AFailingChunkIsRepairedKeyByKeyAndTheFileIsComplete) {
  // The first chunk's request gets prose three times; every other request is translated.
  std::atomic<int> first_chunk_answers{0};
  // Holds the section name of the chunk chosen to fail. The handler fills it on the first chunk
  // request, and the test reads it only after the tool has ended.
  std::string first_chunk;
  server_.on("POST", "/v1/chat/completions", [&](const httplib::Request& req, httplib::Response& res) {
    const std::string prompt = Json::parse(req.body)["messages"][0]["content"];
    const bool chunk = testing_support::is_chunk_prompt(prompt);
    // The first chunk request picks the section to fail, and later ones match by that section's
    // whole line, so the retries are refused too. Prompts for single keys are not chunk prompts
    // and fall through to the translated answer, which lets the repair succeed.
    if (chunk && (first_chunk.empty() || prompt.find("\nSection: " + first_chunk + "\n") != std::string::npos)) {
      if (first_chunk.empty()) {
        // "\nSection: " is 10 characters long, so `at` is the first character of the name, which
        // runs to the next line feed.
        const auto at = prompt.find("\nSection: ") + 10;
        first_chunk = prompt.substr(at, prompt.find('\n', at) - at);
      }
      ++first_chunk_answers;
      res.set_content(chat_reply("Sorry, I cannot do that."), "application/json");
      return;
    }
    res.set_content(chat_reply(testing_support::prefixed_answer(prompt, "JA:")), "application/json");
  });

  InvokeRun r = invoke(R"(translate_i18n_chunked '{"langCode":"ja","langName":"Japanese"}')");
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  // The count covers all requests for the chunk, the first one included: three refusals are
  // reported as `retries` 3, not 2.
  EXPECT_EQ(first_chunk_answers.load(), 3);
  const Json result = Json::parse(r.out);
  EXPECT_EQ(result["success"], true);
  // The keys of the failed chunk were filled in one by one afterwards, so the total is reached
  // although chunk 0 stays "Failed" in the report.
  EXPECT_EQ(result["translated_keys"], result["total_keys"]);
  EXPECT_EQ(result["chunks"][0]["status"], "Failed");
  EXPECT_EQ(result["chunks"][0]["section_name"], first_chunk);
  EXPECT_EQ(result["chunks"][0]["retries"], 3);
  EXPECT_TRUE(result["chunks"][0]["error_message"].get<std::string>().starts_with(
      "Translation error: JSON inválido de la IA: "));
  EXPECT_EQ(result["warnings"], Json::array({"Chunk 0 agotó reintentos"}));
  // `failed_keys` still lists the keys of the failed chunk after their repair, so its size is that
  // chunk's key count and not zero.
  EXPECT_EQ(result["failed_keys"].size(), result["chunks"][0]["key_count"]);

  const auto events = progress_events(r.err);
  // One event is told for each chunk, the failed one included. ASSERT is needed because the loop
  // below indexes both lists together.
  ASSERT_EQ(events.size(), result["chunks"].size()) << r.err;
  for (std::size_t i = 0; i < events.size(); ++i) {
    // `current` counts from 1 while the chunk list counts from 0: chunk 0 is told as 1.
    EXPECT_EQ(events[i]["current"], i + 1);
    EXPECT_EQ(events[i]["total"], events.size());
    EXPECT_EQ(events[i]["lang_code"], "ja");
    EXPECT_EQ(events[i]["chunk_name"], result["chunks"][i]["section_name"]);
  }

  std::ifstream file(i18n() / "ja.json");
  const Json written = Json::parse(file);
  const Json meta = written["_meta"];
  EXPECT_EQ(meta["model_used"], "openai:gpt-fake");
  EXPECT_EQ(meta["source_language"], "en");
  EXPECT_EQ(meta["completion_rate"], 1.0);
  EXPECT_EQ(meta["chunks_total"], events.size());
  // The file's metadata keeps the failed chunk out of the successful ones even though the
  // completion rate is 1.0, because the rate counts keys and this counts chunks.
  EXPECT_EQ(meta["chunks_successful"], events.size() - 1);
  EXPECT_EQ(meta["key_count"], result["total_keys"]);

  InvokeRun status = invoke(R"(list_language_status '{"currentLang":"ja"}')");
  ASSERT_EQ(status.exit_code, 0) << status.out;
  const Json rows = Json::parse(status.out);
  // Japanese is the eighth row of the language table. The code is checked next, so a reordered
  // table fails there first.
  const Json ja = rows[7];
  EXPECT_EQ(ja["code"], "ja");
  EXPECT_EQ(ja["downloaded"], true);
  EXPECT_EQ(ja["is_default"], true);
  EXPECT_EQ(ja["incomplete"], false);
  EXPECT_EQ(ja["missing_keys"], Json::array());
  EXPECT_EQ(ja["meta"]["model_used"], "openai:gpt-fake");
  EXPECT_EQ(ja["meta"]["completion_rate"], 1.0);
}

TEST_F(InvokeTranslate, AProviderAnswering500LeavesNoFile) {
  // The same answer goes to chunk and single-key requests alike, so the repair cannot help: 0.0%
  // is below the 95% needed and no file is written.
  server_.reply("POST", "/v1/chat/completions", 500, "<html>down</html>", "text/html");
  InvokeRun r = invoke(R"(translate_i18n_chunked '{"langCode":"ru","langName":"Russian"}')");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "Traducción fallida: solo 0.0% completado (mínimo requerido: 95%)\n");
  EXPECT_FALSE(fs::exists(i18n() / "ru.json"));
  EXPECT_FALSE(progress_events(r.err).empty()) << "each chunk is still told";
}

TEST_F(InvokeTranslate, WithoutCloudConsentTheRunEndsAtOnceAndAsksNoOne) {
  // The endpoint would answer happily, so an empty request list at the end shows that the command
  // stopped by itself.
  server_.reply("POST", "/v1/chat/completions", 200, chat_reply("{}"));
  {
    // A cloud provider stored without the consent, as no save would store it.
    auto db = open_database(data() / "veltrimak.db");
    // The connection lives only in this block, so it is gone before the tool opens the same
    // database from its own process.
    ASSERT_TRUE(db.has_value()) << db.error();
    ASSERT_TRUE(set_setting(*db, "ai_config", R"({"provider":"openai","model_id":"gpt-fake"})")
                    .has_value());
  }
  for (const char* command : {R"(translate_i18n_chunked '{"langCode":"ru","langName":"Russian"}')",
                              R"(repair_translation '{"langCode":"nl"}')"}) {
    InvokeRun r = invoke(command);
    EXPECT_EQ(r.exit_code, 1) << command;
    EXPECT_EQ(r.out, "AI_CLOUD_PRIVACY_ACK_REQUIRED\n") << command;
  }
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_FALSE(fs::exists(i18n() / "ru.json"));
  EXPECT_FALSE(fs::exists(i18n() / "nl.json"));
}

TEST_F(InvokeTranslate, RepairOfABuiltInLanguageWithoutAFileWritesIt) {
  server_.on("POST", "/v1/chat/completions", [](const httplib::Request& req, httplib::Response& res) {
    const std::string prompt = Json::parse(req.body)["messages"][0]["content"];
    // The answer is wrapped in quotes and ended with a line feed, as models often do, to see that
    // both are removed before the text is stored.
    res.set_content(chat_reply("\"" + testing_support::prefixed_answer(prompt, "NL:") + "\"\n"),
                    "application/json");
  });
  ASSERT_FALSE(fs::exists(i18n() / "nl.json"));
  InvokeRun r = invoke(R"(repair_translation '{"langCode":"nl"}')");
  ASSERT_EQ(r.exit_code, 0) << r.out;
  const Json result = Json::parse(r.out);
  EXPECT_EQ(result["lang_name"], "nl");
  EXPECT_EQ(result["success"], true);
  EXPECT_EQ(result["failed_keys"], Json::array());
  EXPECT_EQ(result["translated_keys"], result["total_keys"]);
  // A repair asks key by key without forming chunks, so it tells no chunk progress and
  // `chunks_total` below is 0.
  EXPECT_TRUE(progress_events(r.err).empty());
  std::ifstream file(i18n() / "nl.json");
  const Json written = Json::parse(file);
  EXPECT_EQ(written["_meta"]["chunks_total"], 0);
  EXPECT_EQ(written["_meta"]["model_used"], "openai:gpt-fake");
  // A repaired key holds the cleaned answer: no quotes, no line feed.
  bool found = false;
  // The sections hold the texts one level down. `_meta` is skipped because its strings are not
  // translations.
  for (const auto& [section, entries] : written.items()) {
    if (section == "_meta" || !entries.is_object()) continue;
    for (const auto& [key, value] : entries.items())
      if (value.is_string() && value.get<std::string>().starts_with("NL:")) found = true;
  }
  EXPECT_TRUE(found);
  // The first repair left nothing missing, so the same command now has no work and says so instead
  // of rewriting the file.
  InvokeRun again = invoke(R"(repair_translation '{"langCode":"nl"}')");
  EXPECT_EQ(again.out, "No hay claves faltantes para reparar\n");
}

}  // namespace
}  // namespace vk
