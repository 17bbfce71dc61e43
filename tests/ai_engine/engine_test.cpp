// The engine object: configuration at start-up, model ids, thread counts and
// the status snapshot.
#include "ai_engine/engine.h"

#include <gtest/gtest.h>

#include <thread>

#include "ai_engine/engine_fixture.h"
#include "storage/settings.h"

namespace vk {
namespace {

using test::AiEngineTest;
using test::state_name;

TEST(NormalizeModelId, BlankIdsTakeTheProvidersDefaultOthersStayAsTheyAre) {
  struct Case {
    AIProvider provider;
    std::string id;
    std::string expected;
  };
  // A blank id is replaced by the default of its provider. An id with other characters keeps even
  // its outer spaces, as "  gemini-pro " shows: blankness is tested, but nothing is trimmed.
  const Case cases[] = {
      {AIProvider::Local, "", "Qwen3-4B-Q4_K_M"},
      {AIProvider::Google, "   ", "models/gemma-4-26b-a4b-it"},
      {AIProvider::OpenAI, "\t\n", "gpt-4o-mini"},
      {AIProvider::DeepSeek, "\u00a0\u3000", "deepseek-chat"},  // Unicode white space
      {AIProvider::Local, "\u200b", "\u200b"},                   // zero width: not white space
      {AIProvider::Google, "  gemini-pro ", "  gemini-pro "},
      {AIProvider::Local, "Qwen3-8B-Q4_K_M", "Qwen3-8B-Q4_K_M"},
  };
  for (const Case& c : cases) {
    AIConfig config;
    config.provider = c.provider;
    config.model_id = c.id;
    // 77 is an arbitrary mark: finding it in the result shows that a field other than the id
    // passes through unchanged.
    config.max_tokens = 77;
    AIConfig out = normalize_model_id(config);
    EXPECT_EQ(out.model_id, c.expected) << "id '" << c.id << "'";
    EXPECT_EQ(out.max_tokens, 77u);
    EXPECT_EQ(out.provider, c.provider);
  }
}

TEST(EffectiveThreads, ConfiguredCountElseTheProcessorCount) {
  AIConfig config;
  config.n_threads = 3;
  EXPECT_EQ(effective_threads(config), 3u);
  config.n_threads = 0;
  // hardware_concurrency may return 0 when the count cannot be found, and then 4 threads are
  // expected. On a machine with 8 hardware threads a configured 0 gives 8.
  const unsigned cores = std::thread::hardware_concurrency();
  EXPECT_EQ(effective_threads(config), cores == 0 ? 4u : cores);
}

TEST_F(AiEngineTest, ANewEngineIsNotInstalledWithTheDefaultConfiguration) {
  EXPECT_EQ(state_name(state()), "NotInstalled");
  // Comparing the serialized texts checks in one step whatever fields serialize_ai_config writes.
  EXPECT_EQ(serialize_ai_config(config()), serialize_ai_config(AIConfig{}));
  EXPECT_FALSE(engine_->loaded_model->value.has_value());
  EXPECT_TRUE(engine_->pending_actions->actions.empty());
  EXPECT_EQ(engine_->download_cancel->value, nullptr);
}

TEST_F(AiEngineTest, StartUpReadsTheStoredConfigurationOrFallsBackToTheDefault) {
  // A stored value of nullopt stands for no settings row at all. model_file says whether the file
  // of the default model exists, whichever model the stored text names.
  struct Case {
    std::optional<std::string> stored;
    bool model_file;
    std::string expected_state;
    std::string expected_model;
  };
  const Case cases[] = {
      {std::nullopt, false, "NotInstalled", "Qwen3-4B-Q4_K_M"},
      {std::nullopt, true, "Ready", "Qwen3-4B-Q4_K_M"},
      {"not json", true, "Ready", "Qwen3-4B-Q4_K_M"},
      {R"({"provider":"local","model_id":"  "})", true, "Ready", "Qwen3-4B-Q4_K_M"},
      {R"({"provider":"local","model_id":"Qwen3-8B-Q4_K_M"})", true, "NotInstalled",
       "Qwen3-8B-Q4_K_M"},
      {R"({"provider":"openai","model_id":""})", false, "Ready", "gpt-4o-mini"},
      // An id that climbs out of the models folder names no model file.
      {R"({"provider":"local","model_id":"../Qwen3-4B-Q4_K_M"})", true, "NotInstalled",
       "../Qwen3-4B-Q4_K_M"},
  };
  for (const Case& c : cases) {
    // The cases share one HOME, so a model file left by the case before would turn an expected
    // "NotInstalled" into "Ready".
    std::filesystem::remove_all(models());
    if (c.model_file) place_model("Qwen3-4B-Q4_K_M");
    with_db(*db_, [&](Database& db) {
      ASSERT_TRUE(set_setting(db, "ai_config", c.stored.value_or("")).has_value());
    });
    // The write above has put an empty string in place for this case too. Deleting the row turns
    // that into a setting that is absent.
    if (!c.stored) {
      with_db(*db_, [](Database& db) {
        ASSERT_TRUE(exec(db, "DELETE FROM app_settings WHERE key = 'ai_config'").has_value());
      });
    }
    // A new engine is needed for each case because engine_ was made in SetUp, before the setting
    // was written.
    AIEnginePtr engine = start_ai_engine(db_);
    // Declared after engine, the lock is released before the engine that owns the mutex is
    // destroyed.
    std::shared_lock lock(engine->state->mutex);
    EXPECT_EQ(state_name(engine->state->value), c.expected_state) << c.stored.value_or("(none)");
    EXPECT_EQ(engine->config->value.model_id, c.expected_model);
  }
}

TEST_F(AiEngineTest, ConfigureReplacesAnErrorAndLeavesTheLoadedModelAlone) {
  set_state(engine_state::Error{"boom"});
  AIConfig cloud;
  // Only the provider changes, so model_id still holds the local default. It is not blank, and
  // configure_engine therefore keeps it even under Google.
  cloud.provider = AIProvider::Google;
  configure_engine(*engine_, cloud);
  EXPECT_EQ(state_name(state()), "Ready");
  EXPECT_EQ(config().model_id, "Qwen3-4B-Q4_K_M");  // not blank: kept
}

TEST_F(AiEngineTest, TouchLastUseMovesTheInstantForward) {
  const auto before = engine_->last_use->value;
  // The pause lets the clock move on, so that the strict comparison below cannot meet two equal
  // instants.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  touch_last_use(*engine_);
  EXPECT_GT(engine_->last_use->value, before);
}

TEST_F(AiEngineTest, SnapshotOfALocalModelReadsItsFile) {
  place_model("Qwen3-4B-Q4_K_M", 1234);
  // The state is set by hand while a complete model file lies on disk. The snapshot reports both
  // as they are: "Downloading" and installed at once.
  set_state(engine_state::Downloading{12.3f, 5, 40});
  AIStatus status = ai_status_snapshot(*engine_);
  EXPECT_EQ(state_name(status.engine_state), "Downloading");
  EXPECT_EQ(std::get<engine_state::Downloading>(status.engine_state).bytes_downloaded, 5u);
  EXPECT_EQ(status.model_id, "Qwen3-4B-Q4_K_M");
  EXPECT_TRUE(status.model_installed);
  EXPECT_EQ(status.model_size_bytes, 1234u);
  // No key was stored, yet a local provider reports true. The cloud test below gets false in the
  // same situation.
  EXPECT_TRUE(status.provider_has_api_key);
  EXPECT_EQ(status.index_stats.total_files, 0u);
  // Entry 1 of the catalog is the model placed above, as its size of 1234 bytes shows, so this
  // check depends on the catalog's order.
  ASSERT_EQ(status.catalog.size(), 3u);
  EXPECT_TRUE(status.catalog[1].installed);
  EXPECT_EQ(status.catalog[1].size_on_disk, 1234u);
}

TEST_F(AiEngineTest, SnapshotOfACloudProviderLooksAtNoFile) {
  AIConfig cloud;
  cloud.provider = AIProvider::Google;
  // The blank id is replaced while configuring, which is why the stored configuration and the
  // snapshot's own model_id both show the Google default.
  cloud.model_id = " ";
  configure_engine(*engine_, cloud);
  AIStatus status = ai_status_snapshot(*engine_);
  EXPECT_EQ(status.model_id, "models/gemma-4-26b-a4b-it");
  EXPECT_EQ(status.config.model_id, "models/gemma-4-26b-a4b-it");
  EXPECT_FALSE(status.model_installed);
  EXPECT_EQ(status.model_size_bytes, 0u);
  EXPECT_FALSE(status.provider_has_api_key);
}

}  // namespace
}  // namespace vk
