// The AI status as the page reads it, through the dispatcher.
#include <gtest/gtest.h>

#include <fstream>

#include "ai_engine/engine.h"
#include "commands/command_fixture.h"
#include "storage/settings.h"

namespace vk {
namespace {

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
  Json status() {
    auto answer = call("get_ai_status");
    EXPECT_TRUE(answer.has_value()) << answer.error();
    return Json::parse(answer.value_or("null"));
  }
  std::filesystem::path models() const { return dir_ / ".config/Veltrimak/models"; }

  SharedDbPtr db1_;
};

TEST_F(AiCommandsTest, FreshStatusShowsTheDefaultModelNotInstalled) {
  start_engine();
  auto answer = call("get_ai_status");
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
  EXPECT_EQ(s["provider_has_api_key"], true);
  EXPECT_EQ(s["index_stats"], Json::parse(R"({"last_update":null,"total_files":0})"));
  EXPECT_EQ(s["config"].dump(), Json::parse(serialize_ai_config(AIConfig{})).dump());
  ASSERT_EQ(s["catalog"].size(), 3u);
  EXPECT_EQ(s["catalog"][1]["url"],
            "https://huggingface.co/unsloth/Qwen3-4B-GGUF/resolve/main/Qwen3-4B-Q4_K_M.gguf");
}

TEST_F(AiCommandsTest, AModelFileInTheModelsFolderShowsInstalledAndIndexedFilesCount) {
  std::filesystem::create_directories(models());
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
  EXPECT_EQ(s["catalog"][0]["installed"], false);
  EXPECT_EQ(s["index_stats"]["total_files"], 1);
  EXPECT_EQ(s["index_stats"]["last_update"], "2026-01-02 03:04:05");
}

TEST_F(AiCommandsTest, ACloudConfigurationReportsItsKeyAndNoFile) {
  ASSERT_TRUE(set_setting(db(), "ai_config",
                          R"({"provider":"deepseek","model_id":" ","cloud_privacy_acknowledged":true})")
                  .has_value());
  start_engine();
  Json s = status();
  EXPECT_EQ(s["engine_state"]["state"], "Ready");
  EXPECT_EQ(s["model_id"], "deepseek-chat");
  EXPECT_EQ(s["config"]["model_id"], "deepseek-chat");
  EXPECT_EQ(s["config"]["provider"], "deepseek");
  EXPECT_EQ(s["model_installed"], false);
  EXPECT_EQ(s["provider_has_api_key"], false);

  const struct {
    const char* stored;
    bool has_key;
  } keys[] = {{"   ", false}, {"\n\u3000", false}, {" sk-123 ", true}};
  for (const auto& k : keys) {
    ASSERT_TRUE(set_setting(db(), "ai_deepseek_api_key", k.stored).has_value());
    EXPECT_EQ(status()["provider_has_api_key"], k.has_key) << "'" << k.stored << "'";
  }
}

}  // namespace
}  // namespace vk
