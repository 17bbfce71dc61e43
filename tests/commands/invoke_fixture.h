// The real `veltrimak-invoke` run as a child process in a temp home: the
// home made and removed around each test, and one run's exit code, standard
// output and standard error.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

namespace vk::test {

struct InvokeRun {
  int exit_code;
  std::string out;
  std::string err;
};

inline std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Line `n` (from 1) of a line-mode run's output once its line feed is there.
inline std::optional<std::string> complete_line(const std::string& out, std::size_t n) {
  std::size_t start = 0;
  for (std::size_t i = 1;; ++i) {
    const auto end = out.find('\n', start);
    if (end == std::string::npos) return std::nullopt;
    if (i == n) return out.substr(start, end - start);
    start = end + 1;
  }
}

class InvokeHome : public testing::Test {
 protected:
  void SetUp() override {
    const auto* test = testing::UnitTest::GetInstance()->current_test_info();
    home_ = std::filesystem::temp_directory_path() /
            ("vk-" + std::string(test->test_suite_name()) + "-" + std::to_string(::getpid()));
    std::filesystem::remove_all(home_);
    std::filesystem::remove_all(captures());
    std::filesystem::create_directories(home_);
    std::filesystem::create_directories(captures());
  }
  void TearDown() override {
    std::filesystem::remove_all(home_);
    std::filesystem::remove_all(captures());
  }

  std::filesystem::path data() const { return home_ / ".config/Veltrimak"; }
  // Beside the home, so what a run reads and prints never shows in it.
  std::filesystem::path captures() const { return home_.string() + ".runs"; }

  // The shell words that start the driver in the temp home, APPDATA unset and
  // `env_` then `env` ("NAME='value' " pairs) set.
  std::string driver(const std::string& env = "") const {
    return "env -u APPDATA HOME='" + home_.string() + "' " + env_ + " " + env +
           " " VK_BINARY_DIR "/veltrimak-invoke";
  }

  // One run to its end; `arguments` are shell words and may redirect its input.
  InvokeRun invoke(const std::string& arguments, const std::string& env = "") const {
    const std::filesystem::path out = captures() / "out.txt";
    const std::filesystem::path err = captures() / "err.txt";
    const std::string command =
        driver(env) + " " + arguments + " > '" + out.string() + "' 2> '" + err.string() + "'";
    const int status = std::system(command.c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp(out), slurp(err)};
  }

  std::filesystem::path home_;
  std::string env_;
};

}  // namespace vk::test
