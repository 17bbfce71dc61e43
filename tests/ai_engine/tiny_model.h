// The ~9 MB test model, written once per test process into a temp folder.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "test_model.h"

namespace vk::test {

inline const std::filesystem::path& tiny_model() {
  static const std::filesystem::path path = [] {
    auto file = std::filesystem::temp_directory_path() /
                ("vk_tiny_model_" + std::to_string(::getpid()) + ".gguf");
    TestModelSpec spec;
    spec.vocab = default_test_vocab();
    const std::string error = write_test_model(spec, file);
    EXPECT_EQ(error, "");
    static const std::filesystem::path removed_at_exit = file;
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove(removed_at_exit, ignored);
    });
    return file;
  }();
  return path;
}

// About 1.5 tokens of the test vocabulary a word.
inline std::string long_prompt(int words) {
  std::string prompt;
  for (int i = 0; i < words; ++i) prompt += (i % 2 == 0) ? " hola" : " mundo";
  return prompt;
}

}  // namespace vk::test
