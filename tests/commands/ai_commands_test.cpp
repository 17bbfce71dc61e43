// The AI status as the page reads it, through the dispatcher.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "ai_engine/engine.h"
#include "ai_engine/cloud.h"
#include "ai_engine/inference.h"
#include "ai_engine/tiny_model.h"
#include "commands/command_fixture.h"
#include "network/fake_http.h"
#include "storage/settings.h"

namespace vk {
namespace {

// Gives each test an empty database and a second connection to it, but leaves the engine
// unstarted. Tests that need stored settings, model files or index rows write them first and then
// call start_engine(), because the engine takes its first configuration and state from what it
// finds at that moment.
class AiCommandsTest : public testing_support::CommandFixture {
 protected:
  void SetUp() override {
    CommandFixture::SetUp();
    auto db1 = open_database(db_path_);
    ASSERT_TRUE(db1.has_value()) << db1.error();
    db1_ = make_shared_db(std::move(*db1));
  }
  // The engine as start-up builds it from what is stored now.
  void start_engine() { dispatcher_.managed.manage(start_ai_engine(db1_)); }
  // A helper that returns a value cannot use ASSERT, so a failed call is recorded by EXPECT and
  // falls back to the text "null". That parses to a JSON null, and the test goes on to fail on its
  // comparisons instead of throwing here.
  Json status() {
    auto answer = call("get_ai_status");
    EXPECT_TRUE(answer.has_value()) << answer.error();
    return Json::parse(answer.value_or("null"));
  }
  // A model counts as installed when a file called by its id plus ".gguf" lies in this folder.
  std::filesystem::path models() const { return dir_ / ".config/Veltrimak/models"; }

  // Kept as a member so that start_engine() can run later than SetUp, once a test has seeded its
  // rows.
  SharedDbPtr db1_;
};

TEST_F(AiCommandsTest, FreshStatusShowsTheDefaultModelNotInstalled) {
  start_engine();
  auto answer = call("get_ai_status");
  // Compared as raw text because parsing the answer first would hide the order of the keys.
  ASSERT_TRUE(answer.has_value()) << answer.error();
  // Keys in byte order, the configuration as stored by default.
  EXPECT_TRUE(answer->starts_with(
      R"({"catalog":[{"context_window":32768,"description":"min_viable",)"))
      << *answer;
  Json s = Json::parse(*answer);
  EXPECT_EQ(s["engine_state"], Json::parse(R"({"state":"NotInstalled"})"));
  EXPECT_EQ(s["model_id"], "Qwen3-4B-Q4_K_M");
  EXPECT_EQ(s["model_installed"], false);
  EXPECT_EQ(s["model_size_bytes"], 0);
  // The local provider needs no key and reports true, the same answer
  // get_ai_provider_api_key_status gives for it.
  EXPECT_EQ(s["provider_has_api_key"], true);
  EXPECT_EQ(s["index_stats"], Json::parse(R"({"last_update":null,"total_files":0})"));
  // Both sides go through a parse and a dump, so formatting cannot differ. Comparing the text also
  // tells 0 from 0.0, which JSON equality treats as the same number.
  EXPECT_EQ(s["config"].dump(), Json::parse(serialize_ai_config(AIConfig{})).dump());
  ASSERT_EQ(s["catalog"].size(), 3u);
  EXPECT_EQ(s["catalog"][1]["url"],
            "https://huggingface.co/unsloth/Qwen3-4B-GGUF/resolve/main/Qwen3-4B-Q4_K_M.gguf");
}

TEST_F(AiCommandsTest, AModelFileInTheModelsFolderShowsInstalledAndIndexedFilesCount) {
  std::filesystem::create_directories(models());
  // The temporary stream closes at the end of this statement, so all 2048 bytes are on disk before
  // the engine starts. They are no real model, yet the state below is Ready: it follows from the
  // file being there, not from loading it.
  std::ofstream(models() / "Qwen3-4B-Q4_K_M.gguf") << std::string(2048, 'g');
  ASSERT_TRUE(exec(db(), "INSERT INTO file_index (full_path, filename, indexed_at) VALUES "
                         "('/a/x.txt', 'x.txt', '2026-01-02 03:04:05')")
                  .has_value());
  start_engine();
  Json s = status();
  EXPECT_EQ(s["engine_state"]["state"], "Ready");
  EXPECT_EQ(s["model_installed"], true);
  EXPECT_EQ(s["model_size_bytes"], 2048);
  EXPECT_EQ(s["catalog"][1]["installed"], true);
  EXPECT_EQ(s["catalog"][1]["size_on_disk"], 2048);
  // Installed is worked out for each catalog entry by its own file, so the neighbour of the
  // installed model stays false.
  EXPECT_EQ(s["catalog"][0]["installed"], false);
  EXPECT_EQ(s["index_stats"]["total_files"], 1);
  EXPECT_EQ(s["index_stats"]["last_update"], "2026-01-02 03:04:05");
}

TEST_F(AiCommandsTest, ACloudConfigurationReportsItsKeyAndNoFile) {
  // The stored model_id is a single space, which counts as blank and is replaced by the provider's
  // default, "deepseek-chat", in both the status and its config.
  ASSERT_TRUE(set_setting(db(), "ai_config",
                          R"({"provider":"deepseek","model_id":" ","cloud_privacy_acknowledged":true})")
                  .has_value());
  start_engine();
  Json s = status();
  // Ready although no key is stored. Start-up does not turn a missing key into an error state,
  // whereas save_ai_config does; here the gap shows in provider_has_api_key alone.
  EXPECT_EQ(s["engine_state"]["state"], "Ready");
  EXPECT_EQ(s["model_id"], "deepseek-chat");
  EXPECT_EQ(s["config"]["model_id"], "deepseek-chat");
  EXPECT_EQ(s["config"]["provider"], "deepseek");
  EXPECT_EQ(s["model_installed"], false);
  EXPECT_EQ(s["provider_has_api_key"], false);

  // A key made of nothing but white space counts as none, including a line break followed by the
  // wide space U+3000. Spaces around real text do not matter, so " sk-123 " is a key.
  const struct {
    const char* stored;
    bool has_key;
  } keys[] = {{"   ", false}, {"\n\u3000", false}, {" sk-123 ", true}};
  // The engine is not restarted between rounds, so the answer has to follow the stored key as it
  // is at each call.
  for (const auto& k : keys) {
    ASSERT_TRUE(set_setting(db(), "ai_deepseek_api_key", k.stored).has_value());
    EXPECT_EQ(status()["provider_has_api_key"], k.has_key) << "'" << k.stored << "'";
  }
}

// ---- the commands that change the configuration, keys and models ----

class AiSettingsCommandsTest : public AiCommandsTest {
 protected:
  // The addresses are set before the engine starts, so provider requests and model downloads both
  // end at provider_ and no test reaches the network.
  void SetUp() override {
    AiCommandsTest::SetUp();
    ::setenv(kOpenAIUrlEnv, provider_.url().c_str(), 1);
    ::setenv("VELTRIMAK_MODEL_HOST_URL", provider_.url().c_str(), 1);
    start_engine();
    // This is the very engine the commands work on, which lets the tests read its state or force
    // one without going through a command.
    engine_ = dispatcher_.managed.get<AIEngine>();
  }
  // Environment variables belong to the whole process. Left in place, they would point later tests
  // at a server that no longer exists.
  void TearDown() override {
    ::unsetenv(kOpenAIUrlEnv);
    ::unsetenv("VELTRIMAK_MODEL_HOST_URL");
    AiCommandsTest::TearDown();
  }
  // Tells a missing row from an empty one: nullopt means the key was never stored, "" that it was
  // stored and is blank. A failed read also gives nullopt, but marks the test as failed first.
  std::optional<std::string> setting(const std::string& key) {
    auto value = get_setting(db(), key);
    EXPECT_TRUE(value.has_value());
    return value.value_or(std::nullopt);
  }
  // Takes the state's lock itself, so a caller must not already hold it exclusively. It gives the
  // bare name, while state_json() also shows the data, such as the text of an Error.
  std::string state_name() {
    std::shared_lock lock(engine_->state->mutex);
    return Json::parse(serialize_engine_state(engine_->state->value).dump())["state"];
  }
  std::string state_json() {
    std::shared_lock lock(engine_->state->mutex);
    return serialize_engine_state(engine_->state->value).dump();
  }
  // Puts the engine in a state directly. Tests use it to plant a value and then see whether a
  // command replaces it or leaves it alone.
  void set_state(AIEngineState next) {
    std::unique_lock lock(engine_->state->mutex);
    engine_->state->value = std::move(next);
  }
  bool model_loaded() {
    std::lock_guard lock(engine_->loaded_model->mutex);
    return engine_->loaded_model->value.has_value();
  }
  // Fills the slot with a model that has a context size and nothing else. That is enough for
  // model_loaded() to say true, but there is nothing behind it to generate with.
  void load_fake_model() {
    std::lock_guard lock(engine_->loaded_model->mutex);
    LoadedModel model;
    model.n_ctx = 4096;
    engine_->loaded_model->value = std::move(model);
  }
  // Writes filler bytes under the model's file name, enough for the installed check and for a size
  // on disk, but not for a load.
  void place_model(const std::string& id, std::size_t bytes = 10) {
    std::filesystem::create_directories(models());
    std::ofstream(models() / (id + ".gguf")) << std::string(bytes, 'x');
  }
  // Takes raw JSON text rather than an object so that a test can also pass the array form.
  // {"provider":"google"} becomes {"config":{"provider":"google"}}.
  static std::string config_arg(const std::string& fields) { return R"({"config":)" + fields + "}"; }

  test::FakeHttpServer provider_;
  std::shared_ptr<AIEngine> engine_;
};

TEST_F(AiSettingsCommandsTest, SaveConfigChecksTheNoticeStoresAndAppliesTheState) {
  // A cloud provider without the notice accepted: nothing stored, nothing changed.
  set_state(engine_state::Error{"antes"});
  // The refusal has to come before both the store and the state change: the row is still absent
  // and the planted "antes" error is untouched.
  EXPECT_EQ(call("save_ai_config", config_arg(R"({"provider":"google"})")).error(),
            "AI_CLOUD_PRIVACY_ACK_REQUIRED");
  EXPECT_EQ(setting("ai_config"), std::nullopt);
  EXPECT_EQ(state_json(), R"({"data":"antes","state":"Error"})");

  // A cloud configuration without a key is saved; the state tells the key is missing.
  ASSERT_EQ(call("save_ai_config",
                 config_arg(R"({"provider":"openai","model_id":"","cloud_privacy_acknowledged":true})"))
                .value_or("?"),
            "null");
  // The row is read back through the parser, which shows that the empty model_id was resolved to
  // "gpt-4o-mini" before storing, not each time it is read.
  auto stored = parse_ai_config(setting("ai_config").value_or(""));
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->provider, AIProvider::OpenAI);
  EXPECT_EQ(stored->model_id, "gpt-4o-mini");
  EXPECT_EQ(state_json(), R"({"data":"AI_PROVIDER_API_KEY_MISSING","state":"Error"})");
  // A key saved afterwards leaves that state until the configuration is saved again.
  ASSERT_TRUE(call("save_ai_provider_api_key", R"({"provider":"openai","apiKey":"sk-1"})").has_value());
  EXPECT_EQ(state_name(), "Error");
  ASSERT_TRUE(call("save_ai_config",
                   config_arg(R"({"provider":"openai","model_id":"gpt-4o","cloud_privacy_acknowledged":true})"))
                  .has_value());
  EXPECT_EQ(state_name(), "Ready");

  // The array form, and DeepSeek's default for a blank id.
  ASSERT_TRUE(call("save_ai_config", config_arg(R"(["deepseek"," ","auto",0,0,0,300,true,true])"))
                  .has_value());
  // The single space in the second position is the model id, and the stored row already carries
  // the default in its place.
  EXPECT_EQ(parse_ai_config(setting("ai_config").value_or(""))->model_id, "deepseek-chat");
  // The configuration in memory must match the stored one. The lock lasts until the end of the
  // test, so a command that changes the configuration could not be called after this line.
  std::shared_lock lock(engine_->config->mutex);
  EXPECT_EQ(engine_->config->value.model_id, "deepseek-chat");
}

TEST_F(AiSettingsCommandsTest, SaveConfigKeepsTheModelOnlyWhileModelAndProviderStay) {
  // Without this file the saves below would end in NotInstalled instead of Ready.
  place_model("Qwen3-4B-Q4_K_M");
  ASSERT_TRUE(call("save_ai_config", config_arg(R"({"provider":"local"})")).has_value());
  load_fake_model();
  set_state(engine_state::Active{});
  // Only max_tokens differs from the configuration in force, so the loaded model stays in memory.
  // The state is still worked out afresh and drops from Active to Ready.
  ASSERT_TRUE(call("save_ai_config", config_arg(R"({"provider":"local","max_tokens":99})")).has_value());
  EXPECT_TRUE(model_loaded());
  EXPECT_EQ(state_name(), "Ready");

  ASSERT_TRUE(call("save_ai_config",
                   config_arg(R"({"provider":"google","cloud_privacy_acknowledged":true})"))
                  .has_value());
  EXPECT_FALSE(model_loaded());

  // A local model that is not on disk, also while it downloads.
  set_state(engine_state::Downloading{5, 10, 200});
  // The one file placed is the 4B model, so the 8B id finds nothing on disk. The planted
  // Downloading state does not protect itself: the save replaces it.
  ASSERT_TRUE(call("save_ai_config", config_arg(R"({"provider":"local","model_id":"Qwen3-8B-Q4_K_M"})"))
                  .has_value());
  EXPECT_EQ(state_name(), "NotInstalled");
}

TEST_F(AiSettingsCommandsTest, KeysAreTrimmedClearedAndReported) {
  struct Call {
    std::string command;
    std::string args;
    std::string answer;  // the answer, or the error text
    bool ok;
  };
  // The steps run in order on one database, and later ones rest on earlier ones. OpenAI reports no
  // key, then "  sk-9\n" is saved, then it reports one. A blank key for Google is accepted but
  // counts as none afterwards.
  const Call calls[] = {
      {"save_ai_provider_api_key", R"({"provider":"local","apiKey":"x"})", "AI_PROVIDER_API_KEY_UNSUPPORTED", false},
      {"clear_ai_provider_api_key", R"({"provider":"local"})", "AI_PROVIDER_API_KEY_UNSUPPORTED", false},
      {"get_ai_provider_api_key_status", R"({"provider":"local"})", R"({"has_api_key":true})", true},
      {"get_ai_provider_api_key_status", R"({"provider":"openai"})", R"({"has_api_key":false})", true},
      {"save_ai_provider_api_key", R"({"provider":"openai","apiKey":"  sk-9\n"})", "null", true},
      {"get_ai_provider_api_key_status", R"({"provider":{"openai":null}})", R"({"has_api_key":true})", true},
      {"save_ai_provider_api_key", R"({"provider":"google","apiKey":" \t "})", "null", true},
      {"get_ai_provider_api_key_status", R"({"provider":"google"})", R"({"has_api_key":false})", true},
      {"save_ai_provider_api_key", R"({"provider":"deepseek","apiKey":"d"})", "null", true},
      {"clear_ai_provider_api_key", R"({"provider":"deepseek"})", "null", true},
      {"get_ai_provider_api_key_status", R"({"provider":"deepseek"})", R"({"has_api_key":false})", true},
  };
  for (const Call& step : calls) {
    auto answer = call(step.command, step.args);
    if (step.ok) {
      ASSERT_TRUE(answer.has_value()) << step.command << step.args << ": " << answer.error();
      EXPECT_EQ(*answer, step.answer) << step.command << step.args;
    } else {
      EXPECT_EQ(answer.error(), step.answer) << step.command << step.args;
    }
  }
  // The spaces and the line break around the key were removed before it was stored.
  EXPECT_EQ(setting("ai_openai_api_key"), "sk-9");
  EXPECT_EQ(setting("ai_google_api_key"), "");
  EXPECT_EQ(setting("ai_deepseek_api_key"), "");  // the row stays, empty
  // Stored encrypted, never in clear.
  auto raw = Statement::prepare(db(), "SELECT value FROM app_settings WHERE key = 'ai_openai_api_key'");
  // The row is read with plain SQL because setting() hands back the readable key and would not
  // show how it is kept.
  ASSERT_TRUE(raw.has_value());
  ASSERT_EQ(raw->step().value(), Step::Row);
  const std::string text = raw->column_text(0).value();
  EXPECT_TRUE(text.starts_with("ENC:")) << text;
  EXPECT_EQ(text.find("sk-9"), std::string::npos);
  EXPECT_EQ(state_name(), "NotInstalled");  // keys leave the state alone
}

TEST_F(AiSettingsCommandsTest, ArgumentsAreDecodedBeforeAnyBodyRuns) {
  // The error must name both the argument at fault, given in needle, and the command that was
  // called.
  struct Case {
    const char* command;
    const char* args;
    const char* needle;
  };
  // Provider names are matched with their case, so "Google" is refused. The object form takes null
  // as its value, as {"openai":null} does in the test above, so {"google":1} is refused as well.
  // The others lack an argument or give it the wrong type.
  const Case cases[] = {
      {"save_ai_provider_api_key", R"({"provider":"Google","apiKey":"k"})", "provider"},
      {"save_ai_provider_api_key", R"({"provider":"google"})", "apiKey"},
      {"get_ai_provider_api_key_status", R"({"provider":{"google":1}})", "provider"},
      {"list_ai_provider_models", "{}", "provider"},
      {"save_ai_config", R"({"config":"local"})", "config"},
      {"download_ai_model", "{}", "modelId"},
      {"delete_ai_model", R"({"modelName":3})", "modelName"},
  };
  for (const Case& c : cases) {
    auto answer = call(c.command, c.args);
    ASSERT_FALSE(answer.has_value()) << c.command << c.args;
    EXPECT_NE(answer.error().find(c.needle), std::string::npos) << answer.error();
    EXPECT_NE(answer.error().find(c.command), std::string::npos) << answer.error();
  }
  // The first two cases were aimed at Google's key, and the first even carried one, so a missing
  // row shows that the command's body did not run.
  EXPECT_EQ(setting("ai_google_api_key"), std::nullopt);
}

TEST_F(AiSettingsCommandsTest, ModelListsComeFromTheCatalogOrTheProvider) {
  auto local = call("list_ai_provider_models", R"({"provider":"local"})");
  ASSERT_TRUE(local.has_value()) << local.error();
  EXPECT_EQ(*local, R"([{"id":"Qwen3-1.7B-Q4_K_M","label":"Qwen3 1.7B"},)"
                    R"({"id":"Qwen3-4B-Q4_K_M","label":"Qwen3 4B"},)"
                    R"({"id":"Qwen3-8B-Q4_K_M","label":"Qwen3 8B"}])");
  EXPECT_EQ(call("list_ai_provider_models", R"({"provider":"openai"})").error(),
            "AI_PROVIDER_API_KEY_MISSING");
  // The missing key is noticed before anything is sent.
  EXPECT_TRUE(provider_.requests().empty());

  provider_.reply("GET", "/v1/models", 200, R"({"data":[{"id":"gpt-4o"},{"id":"gpt-4o-mini"}]})");
  ASSERT_TRUE(set_setting(db(), "ai_openai_api_key", "sk-l").has_value());
  auto listed = call("list_ai_provider_models", R"({"provider":"openai"})");
  ASSERT_TRUE(listed.has_value()) << listed.error();
  // The server lists gpt-4o first and the answer puts gpt-4o-mini first, so the command does not
  // simply pass on the provider's order. Labels repeat the ids here, unlike those of the local
  // catalog.
  EXPECT_EQ(*listed, R"([{"id":"gpt-4o-mini","label":"gpt-4o-mini"},{"id":"gpt-4o","label":"gpt-4o"}])");
  EXPECT_EQ(provider_.requests().at(0).authorization, "Bearer sk-l");
}

TEST_F(AiSettingsCommandsTest, DownloadCancelAndDelete) {
  EXPECT_EQ(call("cancel_ai_download").error(), "No hay descarga en curso para cancelar");
  provider_.reply("GET", "/unsloth/Qwen3-4B-GGUF/resolve/main/Qwen3-4B-Q4_K_M.gguf", 200,
                  std::string(5000, 'g'), "application/octet-stream");
  // The command answers once the download has ended, so the state and the 5000 bytes can be
  // checked straight away without waiting.
  ASSERT_EQ(call("download_ai_model", R"({"modelId":"Qwen3-4B-Q4_K_M"})").value_or("?"), "null");
  EXPECT_EQ(state_name(), "Ready");
  EXPECT_EQ(status()["model_size_bytes"], 5000);
  EXPECT_EQ(call("download_ai_model", R"({"modelId":"nope"})").error(),
            "Modelo 'nope' no encontrado en el catálogo");

  // Another installed model: only its file goes.
  place_model("Qwen3-8B-Q4_K_M");
  // Stands for the configured 4B model being in use while the 8B file is deleted.
  load_fake_model();
  set_state(engine_state::Active{});
  ASSERT_TRUE(call("delete_ai_model", R"({"modelName":"Qwen3-8B-Q4_K_M"})").has_value());
  EXPECT_FALSE(std::filesystem::exists(models() / "Qwen3-8B-Q4_K_M.gguf"));
  EXPECT_TRUE(model_loaded());
  EXPECT_EQ(state_name(), "Active");

  // The configured model: out of memory and NotInstalled, even when its file stays.
  std::filesystem::remove(models() / "Qwen3-4B-Q4_K_M.gguf");
  // A directory with something inside takes the place of the model file. Removing a single path
  // fails on a directory that is not empty, which makes the deletion fail without depending on
  // file permissions.
  std::filesystem::create_directories(models() / "Qwen3-4B-Q4_K_M.gguf" / "inside");
  auto refused = call("delete_ai_model", R"({"modelName":"Qwen3-4B-Q4_K_M"})");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().starts_with("Error eliminando modelo: ")) << refused.error();
  EXPECT_FALSE(model_loaded());
  EXPECT_EQ(state_name(), "NotInstalled");
  // A model that is not there: nothing to do.
  EXPECT_EQ(call("delete_ai_model", R"({"modelName":"Qwen3-1.7B-Q4_K_M"})").value_or("?"), "null");
}

TEST_F(AiSettingsCommandsTest, ADownloadThatEndsBadlyKeepsTheMissingKeyInSight) {
  const std::string path = "/unsloth/Qwen3-4B-GGUF/resolve/main/Qwen3-4B-Q4_K_M.gguf";
  std::promise<void> release;
  // Shared, so that the handler can hold its own copy and more than one request could wait on it.
  std::shared_future<void> go = release.get_future().share();
  std::atomic<bool> hold = false;  // the host answers only after the test's cancel
  provider_.on("GET", path, [&, go](const httplib::Request&, httplib::Response& res) {
    // Runs on a server thread. The wait is limited to 20 seconds so that a test that goes wrong
    // ends instead of hanging.
    if (hold) go.wait_for(std::chrono::seconds(20));
    res.status = 404;
  });
  struct Case {
    const char* name;
    bool has_key;
    bool cancelled;
    std::string error, state;
  };
  const Case cases[] = {
      {"failed, no key", false, false, "Error HTTP al descargar modelo: 404 Not Found",
       R"({"data":"AI_PROVIDER_API_KEY_MISSING","state":"Error"})"},
      {"cancelled, no key", false, true, "Descarga cancelada",
       R"({"data":"AI_PROVIDER_API_KEY_MISSING","state":"Error"})"},
      {"failed, with a key", true, false, "Error HTTP al descargar modelo: 404 Not Found",
       R"({"state":"Ready"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty value counts as no key. It is written before the save below because that save
    // derives the state from it: Error without a key, Ready with one.
    ASSERT_TRUE(set_setting(db(), "ai_openai_api_key", c.has_key ? "sk-1" : "").has_value());
    ASSERT_TRUE(call("save_ai_config",
                     config_arg(R"({"provider":"openai","cloud_privacy_acknowledged":true})"))
                    .has_value());
    hold = c.cancelled;
    // Counted before the download starts, so the loop below can tell this request from those of
    // earlier cases.
    const std::size_t asked = provider_.requests().size();
    auto downloading = std::async(std::launch::async, [&] {
      return call("download_ai_model", R"({"modelId":"Qwen3-4B-Q4_K_M"})");
    });
    // Waits until the request has reached the host. A cancel sent sooner could find no download in
    // progress and be refused.
    if (c.cancelled) {
      for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
           provider_.requests().size() == asked && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      ASSERT_TRUE(call("cancel_ai_download").has_value());
    }
    auto answer = downloading.get();
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), c.error);
    // When the download ends badly the state returns to what the configuration calls for, not to a
    // fixed value: the same 404 leaves the missing key error in one case and Ready in another.
    EXPECT_EQ(state_json(), c.state);
  }
  // The handler of the cancelled case may still be waiting. This lets it finish at once instead of
  // using up its 20 seconds.
  release.set_value();
}

// Loads the test model for any path, once the test lets it; tells when it has
// begun and keeps the paths it was asked for.
struct GatedLoader {
  std::promise<void> begun;
  std::promise<void> release;
  // Taken from release while the members are initialised, so release must stay declared above it.
  std::shared_future<void> go = release.get_future().share();
  std::mutex mutex;
  std::vector<std::filesystem::path> paths;
  bool gated = true;

  // The returned function points back to this object, which therefore has to outlive every load
  // made with it.
  ModelLoader loader() {
    return [this](const std::filesystem::path& path, std::uint32_t layers, std::uint32_t n_ctx,
                  std::int32_t threads) -> Result<LoadedModel> {
      bool wait = false;
      {
        std::lock_guard lock(mutex);
        paths.push_back(path);
        // Reading and clearing the flag in one step under the lock lets just one call wait. A
        // second set_value() on begun would throw.
        wait = std::exchange(gated, false);
      }
      // The wait happens after the lock is released, so another load could still record its path
      // meanwhile.
      if (wait) {
        begun.set_value();
        go.wait();
      }
      // The path asked for is recorded but not opened; the small test model is loaded in its
      // place, with the other arguments passed on unchanged.
      return load_model(test::tiny_model(), layers, n_ctx, threads);
    };
  }
};

TEST_F(AiSettingsCommandsTest, ALoadOutrunByAModelChangeInstallsNothing) {
  struct Case {
    const char* name;
    std::string command, args;
    std::string state;       // the state the change leaves, also after the load
    std::string next_error;  // the next generation's, or "" when it loads the configured model
  };
  const Case cases[] = {
      {"another local model", "save_ai_config",
       config_arg(R"({"provider":"local","model_id":"Qwen3-8B-Q4_K_M","n_threads":2})"),
       R"({"state":"Ready"})", ""},
      {"a cloud provider without its key", "save_ai_config",
       config_arg(R"({"provider":"openai","cloud_privacy_acknowledged":true})"),
       R"({"data":"AI_PROVIDER_API_KEY_MISSING","state":"Error"})", "AI_PROVIDER_API_KEY_MISSING"},
      {"the configured model deleted", "delete_ai_model", R"({"modelName":"Qwen3-4B-Q4_K_M"})",
       R"({"state":"NotInstalled"})",
       "Modelo IA no instalado. Ve a Ajustes → Motor IA para descargarlo."},
  };
  const std::string prompt = "<|im_start|>user\nHola<|im_end|>\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(models());
    std::filesystem::create_directories(models());
    // Links to the test model make both ids count as installed, so switching to the 8B model gives
    // Ready.
    for (const char* id : {"Qwen3-4B-Q4_K_M", "Qwen3-8B-Q4_K_M"})
      std::filesystem::create_symlink(test::tiny_model(), models() / (std::string(id) + ".gguf"));
    ASSERT_TRUE(
        call("save_ai_config", config_arg(R"({"provider":"local","n_threads":2})")).has_value());

    GatedLoader gated;
    // generate() blocks inside the gated loader, so it needs a thread of its own while this one
    // makes the change.
    auto loading = std::async(std::launch::async, [&] {
      return generate(*engine_, prompt, {4, 0.7f, 0.9f}, gated.loader());
    });
    // Once begun is set the load is under way with the old configuration, so the change below
    // falls in the middle of it.
    ASSERT_EQ(gated.begun.get_future().wait_for(std::chrono::seconds(20)),
              std::future_status::ready);
    // The gate is still closed here, so the command has to finish while the load is waiting. If
    // generate() held a lock the command needs during the load, the test would hang at this line.
    ASSERT_TRUE(call(c.command, c.args).has_value());
    gated.release.set_value();
    auto stale = loading.get();
    ASSERT_FALSE(stale.has_value());
    EXPECT_EQ(stale.error(),
              "La configuración IA cambió mientras se cargaba el modelo. Inténtalo de nuevo.");
    EXPECT_EQ(state_json(), c.state);
    // The load itself succeeded, but its result is thrown away, and the state the change left is
    // not overwritten.
    EXPECT_FALSE(model_loaded());

    GatedLoader next;
    // This generation runs on the test's own thread, where nobody could open a closed gate.
    next.gated = false;
    auto answer = generate(*engine_, prompt, {4, 0.7f, 0.9f}, next.loader());
    if (c.next_error.empty()) {
      ASSERT_TRUE(answer.has_value()) << answer.error();
      ASSERT_EQ(next.paths.size(), 1u);
      // The recorded path shows that the new configuration was used, since the loaded content is
      // the same for any id.
      EXPECT_EQ(next.paths[0].filename(), "Qwen3-8B-Q4_K_M.gguf");
      EXPECT_EQ(state_name(), "Active");
      EXPECT_TRUE(model_loaded());
    } else {
      ASSERT_FALSE(answer.has_value());
      EXPECT_EQ(answer.error(), c.next_error);
      // These errors come before the loader is called at all.
      EXPECT_TRUE(next.paths.empty());
    }
  }
}

}  // namespace
}  // namespace vk
