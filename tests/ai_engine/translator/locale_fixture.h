// A data folder of its own under a temp HOME, so each test sees an empty
// "i18n" folder and the real path rules.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "ai_engine/translator/translator.h"

namespace vk::testing_support {

class LocaleFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = std::filesystem::temp_directory_path() /
            ("vk-locale-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    std::filesystem::remove_all(home_);
    std::filesystem::create_directories(home_);
    ::setenv("HOME", home_.c_str(), 1);
    ::unsetenv("APPDATA");
    data_ = home_ / ".config" / "Veltrimak";
    i18n_ = data_ / "i18n";
  }
  void TearDown() override { std::filesystem::remove_all(home_); }

  // Writes `text` as the locale file of `code`, creating the folder.
  void put(const std::string& code, const std::string& text) {
    std::filesystem::create_directories(i18n_);
    std::ofstream(i18n_ / (code + ".json"), std::ios::binary) << text;
  }
  static std::string slurp(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  static inline int counter_ = 0;
  std::filesystem::path home_;
  std::filesystem::path data_;
  std::filesystem::path i18n_;
};

}  // namespace vk::testing_support
