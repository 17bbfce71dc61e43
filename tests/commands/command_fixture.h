// A dispatcher with every registered command over a real database in a temp
// folder, as the program builds it.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "commands/app_state.h"
#include "commands/registry.h"
#include "crypto/crypto.h"
#include "platform/xdg/xdg_desktop.h"
#include "quilm/oauth.h"
#include "storage/db.h"

namespace vk::testing_support {

class CommandFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    init_crypto(std::string(64, 'a'));
    set_drive_oauth(google_drive_oauth());  // as the program's start-up does
    // The process id keeps parallel test programs apart and the counter keeps fixtures within one
    // program apart. Leftovers of an earlier process with the same id are removed before the
    // folder is made.
    dir_ = std::filesystem::temp_directory_path() /
           ("vk-cmd-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    ::setenv("HOME", dir_.c_str(), 1);
    ::unsetenv("APPDATA");
    ::setenv("XDG_CONFIG_HOME", (dir_ / "xdg").c_str(), 1);
    db_path_ = dir_ / "veltrimak.db";
    auto db = open_database(db_path_);
    // On failure this ends SetUp early, before state_ exists, and gtest then skips the test body.
    ASSERT_TRUE(db.has_value()) << db.error();
    state_ = std::make_shared<AppState>();
    state_->db = make_shared_db(std::move(*db));
    state_->paused = std::make_shared<PauseFlag>();
    state_->event_tx = std::make_shared<EventChannel>(kEventChannelSlots);
    state_->rclone = rclone_context();
    dispatcher_.runtime = std::make_shared<Runtime>(2);
    // Commands look up managed objects by type when they run, so state_ must be complete and
    // registered before the first call.
    dispatcher_.managed.manage(state_);
    dispatcher_.managed.manage(make_xdg_desktop_services());
    register_all_commands(dispatcher_.table);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  Answer call(const std::string& name, const std::string& args = "{}") {
    // Blocks until the command has answered, whichever run mode it has. Malformed args throw from
    // the parse and fail the test.
    return invoke_and_wait(dispatcher_, name, Json::parse(args));
  }
  // The reference is good for as long as state_ holds the database.
  Database& db() { return state_->db->db; }

  // Static, so the count carries on from one fixture object to the next.
  static inline int counter_ = 0;
  std::filesystem::path dir_;
  std::filesystem::path db_path_;
  std::shared_ptr<AppState> state_;
  Dispatcher dispatcher_;
};

}  // namespace vk::testing_support
