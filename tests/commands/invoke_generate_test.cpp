// `veltrimak-invoke --generate`: standard input as the prompt, one line out.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "ai_engine/tiny_model.h"
#include "invoke_fixture.h"
#include "network/fake_http.h"
#include "lib/text.h"
#include "records/json_conventions.h"
#include "storage/db.h"
#include "storage/settings.h"

namespace vk {
namespace {

namespace fs = std::filesystem;
using test::InvokeRun;

// Feeds a prompt file to `--generate` and checks the one line it prints. prompt() writes the file
// and returns its path for run(). What a test stores beforehand, the local model or a provider
// with its key, sits in the temp home, where each later child process finds it.
class InvokeGenerate : public test::InvokeHome {
 protected:
  // The test model as the configured local model, on two threads.
  void install_model(std::uint32_t n_ctx) {
    fs::create_directories(data() / "models");
    // A link saves copying the model, and removing the home deletes the link, not the model behind
    // it. Its folder is made first because the base SetUp creates the home but not data().
    fs::create_symlink(test::tiny_model(), data() / "models/Qwen3-4B-Q4_K_M.gguf");
    auto db = open_database(data() / "veltrimak.db");
    ASSERT_TRUE(db.has_value()) << db.error();
    const std::string config =
        R"({"provider":"local","n_threads":2,"n_ctx":)" + std::to_string(n_ctx) + "}";
    ASSERT_TRUE(set_setting(*db, "ai_config", config).has_value());
  }
  // max_tokens is text so that a test can also pass something that is not a number.
  InvokeRun run(const std::string& prompt_file, const std::string& max_tokens) {
    return invoke("--generate " + max_tokens + " < '" + prompt_file + "'");
  }
  std::string prompt(const std::string& text) {
    const fs::path file = home_ / "prompt.txt";
    std::ofstream(file) << text;
    return file.string();
  }
};

TEST_F(InvokeGenerate, WithoutTheModelTheRefusalIsTheLine) {
  InvokeRun r = run(prompt("hola"), "8");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "Modelo IA no instalado. Ve a Ajustes → Motor IA para descargarlo.\n");
}

TEST_F(InvokeGenerate, TheLocalModelAnswersAsOneJsonLine) {
  install_model(2048);
  const std::string chat = "<|im_start|>user\nHola, ¿qué archivos hay?<|im_end|>\n"
                           "<|im_start|>assistant\n";
  InvokeRun r = run(prompt(chat), "12");
  ASSERT_EQ(r.exit_code, 0) << r.out;
  ASSERT_TRUE(r.out.ends_with("\n"));
  // The only line feed is the last character, so one inside the generated text has to arrive
  // escaped.
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1);
  EXPECT_TRUE(r.out.starts_with(R"({"text":)")) << r.out;
  Json answer = Json::parse(r.out);
  EXPECT_LE(answer["tokens"].get<int>(), 12);
  EXPECT_TRUE(answer["duration_ms"].is_number_unsigned());
  EXPECT_TRUE(is_valid_utf8(answer["text"].get<std::string>()));
  // The same prompt again: the same answer.
  EXPECT_EQ(Json::parse(run(prompt(chat), "12").out)["text"], answer["text"]);

  // Zero is a valid limit and gives an empty text with exit code 0, while a limit that is not an
  // unsigned integer is refused with 2.
  InvokeRun none = run(prompt(chat), "0");
  EXPECT_EQ(none.exit_code, 0);
  EXPECT_TRUE(none.out.starts_with(R"({"text":"","tokens":0,"duration_ms":)")) << none.out;

  InvokeRun bad = run(prompt(chat), "many");
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_EQ(bad.out, "MAX_TOKENS debe ser un entero sin signo: many\n");
}

// The prompt does not fit the 256-token context, and the run fails rather than cutting it short.
// Finding 256 in the message shows that n_ctx from the stored configuration reached the runtime.
TEST_F(InvokeGenerate, APromptOverTheContextIsTheRuntimesError) {
  install_model(256);
  InvokeRun r = run(prompt(test::long_prompt(400)), "4");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(r.out.starts_with("Error añadiendo token al batch: ")) << r.out;
  EXPECT_NE(r.out.find("256"), std::string::npos) << r.out;
}

TEST_F(InvokeGenerate, EachCloudProviderAnswersThroughItsFakeHost) {
  test::FakeHttpServer server;
  // One server plays the three hosts and tells them apart by path: the OpenAI base address gets
  // /v1/chat/completions added, while the DeepSeek one already carries /ds and gets
  // /chat/completions. Two of the replies have no usage field, so an answer must do without it.
  server.reply("POST", "/v1/chat/completions", 200,
               R"({"choices":[{"message":{"content":"hola de openai"}}],"usage":{"completion_tokens":4}})");
  server.reply("POST", "/ds/chat/completions", 200,
               R"({"choices":[{"message":{"content":"hola de deepseek"}}]})");
  server.reply("POST", "/v1beta/models/gemini-x:generateContent", 200,
               R"({"candidates":[{"content":{"parts":[{"text":"hola de google"}]}}]})");
  env_ = "VELTRIMAK_OPENAI_API_URL='" + server.url() + "' VELTRIMAK_DEEPSEEK_API_URL='" +
         server.url() + "/ds' VELTRIMAK_GOOGLE_AI_API_URL='" + server.url() + "' ";
  struct Case {
    const char* provider;
    const char* model;
    const char* text;
  };
  // The empty DeepSeek model must become deepseek-chat, as checked below, and the models/ prefix
  // of the Google one must not be doubled in the request path.
  const Case cases[] = {{"openai", "gpt-x", "hola de openai"},
                        {"deepseek", "", "hola de deepseek"},
                        {"google", "models/gemini-x", "hola de google"}};
  for (const Case& c : cases) {
    const std::string config = std::string(R"('{"config":{"provider":")") + c.provider +
                               R"(","model_id":")" + c.model + R"(","cloud_privacy_acknowledged":true}}')";
    ASSERT_EQ(invoke("save_ai_config " + config).exit_code, 0) << c.provider;
    // Without a key: the bare code, no request.
    InvokeRun missing = run(prompt("hola"), "16");
    EXPECT_EQ(missing.exit_code, 1);
    EXPECT_EQ(missing.out, "AI_PROVIDER_API_KEY_MISSING\n");
    // The key is stored with spaces around it, and the header below is expected to be Bearer
    // k-openai, so they must be trimmed.
    const std::string key = std::string(R"('{"provider":")") + c.provider + R"(","apiKey":" k-)" +
                            c.provider + R"( "}')";
    ASSERT_EQ(invoke("save_ai_provider_api_key " + key).exit_code, 0) << c.provider;
    InvokeRun r = run(prompt("hola"), "16");
    ASSERT_EQ(r.exit_code, 0) << c.provider << ": " << r.out;
    EXPECT_EQ(Json::parse(r.out)["text"], c.text);
  }
  auto seen = server.requests();
  // Six generate runs but three requests: the run before each key was saved sent nothing.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].authorization, "Bearer k-openai");
  EXPECT_EQ(Json::parse(seen[0].body)["max_tokens"], 16);
  EXPECT_EQ(Json::parse(seen[1].body)["model"], "deepseek-chat");
  EXPECT_EQ(seen[2].query, "key=k-google");

  // A refusal is its code on the line.
  test::FakeHttpServer refusing;
  // The 401 has an empty body, so the status alone must lead to the error code.
  refusing.reply("POST", "/v1/chat/completions", 401, "");
  env_ = "VELTRIMAK_OPENAI_API_URL='" + refusing.url() + "' ";
  // The loop left Google as the stored provider, so OpenAI has to be chosen again.
  ASSERT_EQ(invoke(R"(save_ai_config '{"config":{"provider":"openai","cloud_privacy_acknowledged":true}}')")
                .exit_code,
            0);
  ASSERT_EQ(invoke(R"(save_ai_provider_api_key '{"provider":"openai","apiKey":"k"}')").exit_code, 0);
  InvokeRun refused = run(prompt("hola"), "16");
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.out, "AI_PROVIDER_AUTH_INVALID\n");
}

TEST_F(InvokeGenerate, WithoutCloudConsentNoProviderIsAsked) {
  // Whatever wrote a cloud provider into the stored configuration (a
  // restored backup, a hand edit), no prompt leaves without the consent.
  test::FakeHttpServer server;
  env_ = "VELTRIMAK_OPENAI_API_URL='" + server.url() + "' VELTRIMAK_DEEPSEEK_API_URL='" +
         server.url() + "' VELTRIMAK_GOOGLE_AI_API_URL='" + server.url() + "' ";
  for (const char* provider : {"openai", "deepseek", "google"}) {
    // The key is saved first so that a missing key cannot be the reason for the refusal.
    const std::string key = std::string(R"('{"provider":")") + provider + R"(","apiKey":"k"}')";
    ASSERT_EQ(invoke("save_ai_provider_api_key " + key).exit_code, 0) << provider;
    {
      // Written straight into the database, past save_ai_config; the block closes it before the
      // child runs.
      auto db = open_database(data() / "veltrimak.db");
      ASSERT_TRUE(db.has_value()) << db.error();
      const std::string config =
          std::string(R"({"provider":")") + provider + R"(","cloud_privacy_acknowledged":false})";
      ASSERT_TRUE(set_setting(*db, "ai_config", config).has_value());
    }
    InvokeRun r = run(prompt("hola"), "16");
    EXPECT_EQ(r.exit_code, 1) << provider;
    EXPECT_EQ(r.out, "AI_CLOUD_PRIVACY_ACK_REQUIRED\n") << provider;
  }
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace vk
