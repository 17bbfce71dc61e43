// A temp tree for the file actions: a data folder with its inbox, a rule's
// folder and a folder outside both, with short ways to make and read files.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "ai_engine/actions/actions.h"
#include "storage/temp_dir.h"

namespace vk::test {

class ActionsTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    data = dir() / "data";
    inbox = data / "inbox";
    rule = dir() / "rule";
    away = dir() / "outside";
    for (const auto& folder : {inbox, rule, away}) std::filesystem::create_directories(folder);
    allowed = allowed_folders_from(data, {rule.string()});
  }

  static void write(const std::filesystem::path& path, const std::string& content = "x") {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
  }
  static std::string read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  static bool present(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::symlink_status(path, ec).type() !=
           std::filesystem::file_type::not_found;
  }

  static PendingAction action(PendingActionType type, Json params) {
    return create_pending_action(type, "test", std::move(params));
  }
  Result<ActionResult> run(PendingActionType type, Json params) {
    return execute_action(action(type, std::move(params)), allowed);
  }

  std::filesystem::path data, inbox, rule, away;
  AllowedFolders allowed;
};

}  // namespace vk::test
