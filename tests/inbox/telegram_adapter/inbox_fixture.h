// A bot whose data folder lies in the test's folder, its inbox where the
// program keeps it, one approved user, sync rules on real folders, and
// readers of what the bot sent.
#pragma once

#include <stdlib.h>

#include <fstream>

#include "inbox/telegram_adapter/bot_fixture.h"
#include "storage/rules.h"

namespace vk::test {

inline constexpr std::int64_t kApprovedUser = 55;

class InboxBotTest : public BotTest {
 protected:
  void SetUp() override {
    BotTest::SetUp();
    ::setenv("APPDATA", dir_.c_str(), 1);
    data_ = dir_ / "Veltrimak";
    config_ = std::make_shared<telegram::TelegramConfig>(telegram::TelegramConfig{kBotToken, data_ / "inbox"});
    std::filesystem::create_directories(config_->inbox_dir);
    deps_ = deps();
    store("telegram_allowed_ids", std::to_string(kApprovedUser));
  }
  void TearDown() override {
    ::unsetenv("APPDATA");
    BotTest::TearDown();
  }
  void add_rule(const std::string& id, const std::string& name, const std::filesystem::path& folder) {
    SyncRule rule;
    rule.id = id;
    rule.name = name;
    rule.source_path = folder.string();
    rule.sync_mode = "realtime";
    rule.strategy = "copy";
    rule.filter_preset = "none";
    rule.conflict_strategy = "keep_local";
    rule.enabled = true;
    auto r = with_db(*db_, [&](Database& db) { return insert_sync_rule(db, rule); });
    ASSERT_TRUE(r.has_value()) << r.error();
  }
  static void touch(const std::filesystem::path& p, const std::string& bytes = "x") {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << bytes;
  }
  void command(const std::string& text) {
    telegram::handle_message(deps_, FakeBotApi::message_from(kApprovedUser, {{"text", text}})["message"]);
  }
  // The last request of `method`.
  nlohmann::json last(const std::string& method) {
    auto calls = api_.calls(method);
    return calls.empty() ? nlohmann::json() : calls.back().params;
  }
  std::size_t count(const std::string& method) { return api_.calls(method).size(); }
  // A sent keyboard as one line of labels a row.
  static std::vector<std::string> labels(const nlohmann::json& params) {
    std::vector<std::string> out;
    for (auto& row : params.at("reply_markup").at("inline_keyboard")) {
      std::string line;
      for (auto& b : row) line += (line.empty() ? "" : " | ") + b.at("text").get<std::string>();
      out.push_back(line);
    }
    return out;
  }

  std::filesystem::path data_;
  telegram::BotDependencies deps_;
};

}  // namespace vk::test
