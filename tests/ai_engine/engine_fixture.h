// An AI engine over a real database, with the data folder in a temp HOME.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "ai_engine/engine.h"
#include "ai_engine/model_manager.h"
#include "storage/db.h"

namespace vk::test {

class AiEngineTest : public ::testing::Test {
 protected:
  // HOME is redirected and APPDATA unset before the database is opened and the engine made, so
  // paths derived from the environment land in the temp folder.
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "vk_ai_XXXXXX").string();
    // mkdtemp replaces the six X's in place, so it needs the string's own writable buffer, and
    // home_ can be set only after it returns.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    home_ = pattern;
    ::setenv("HOME", home_.c_str(), 1);
    ::unsetenv("APPDATA");
    ::unsetenv("VELTRIMAK_MODEL_HOST_URL");
    auto db = open_database(home_ / "veltrimak.db");
    ASSERT_TRUE(db.has_value()) << db.error();
    db_ = make_shared_db(std::move(*db));
    engine_ = make_ai_engine(db_);
  }
  void TearDown() override {
    // The engine goes first, then the fixture's handle on the database, and the folder that holds
    // its file last. The error_code overload keeps a failed removal from throwing.
    engine_.reset();
    db_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(home_, ignored);
  }

  std::filesystem::path models() const { return home_ / ".config/Veltrimak/models"; }
  // A file of `bytes` bytes where the model `id` is looked for.
  void place_model(const std::string& id, std::size_t bytes = 10) {
    std::filesystem::create_directories(models());
    // The temporary stream is closed at the end of this statement, so the file has its full size
    // when the function returns.
    std::ofstream(models() / (id + ".gguf")) << std::string(bytes, 'x');
  }
  // Returns a copy made under the lock, so the caller can inspect it without holding the mutex.
  AIEngineState state() {
    std::shared_lock lock(engine_->state->mutex);
    return engine_->state->value;
  }
  void set_state(AIEngineState next) {
    std::unique_lock lock(engine_->state->mutex);
    engine_->state->value = std::move(next);
  }
  AIConfig config() {
    std::shared_lock lock(engine_->config->mutex);
    return engine_->config->value;
  }

  std::filesystem::path home_;
  SharedDbPtr db_;
  AIEnginePtr engine_;
};

inline std::string state_name(const AIEngineState& state) {
  // The names must follow the order of the alternatives in AIEngineState: index() picks the entry,
  // so index 2 gives "Ready".
  static constexpr const char* names[] = {"NotInstalled", "Downloading", "Ready", "Loading",
                                          "Active",       "Unloading",   "Error"};
  return names[state.index()];
}

}  // namespace vk::test
