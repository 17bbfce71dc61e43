// The command-line driver's line mode: many commands in one process, one
// answer line each, sharing the managed state.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct LinesRun {
  int exit_code;
  std::string out;
  std::string err;
};

class InvokeStdin : public testing::Test {
 protected:
  void SetUp() override {
    home_ = fs::temp_directory_path() / ("vk-invoke-stdin-" + std::to_string(::getpid()));
    fs::remove_all(home_);
    fs::create_directories(home_);
  }
  void TearDown() override { fs::remove_all(home_); }

  static std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  LinesRun run(const std::string& input, const std::string& env = "") {
    std::ofstream(home_ / "in.txt", std::ios::binary) << input;
    const std::string command =
        "env -u APPDATA HOME='" + home_.string() + "' VELTRIMAK_LOG=warn " + env +
        " " VK_BINARY_DIR "/veltrimak-invoke --stdin < '" + (home_ / "in.txt").string() + "' > '" +
        (home_ / "out.txt").string() + "' 2> '" + (home_ / "err.txt").string() + "'";
    const int status = std::system(command.c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp(home_ / "out.txt"),
            slurp(home_ / "err.txt")};
  }

  fs::path home_;
};

TEST_F(InvokeStdin, EachLineGetsOneAnswerAndTheStateCarriesOver) {
  const LinesRun r =
      run("pause_sync\n"
          "get_app_status\n"
          "no_such_command {}\n"
          "get_settings [1]\n"
          "get_settings {\"a\":\n"
          "\n"
          "no\tsuch\n"
          "resume_sync {}\r\n"
          "get_app_status");  // the last line needs no line feed
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out,
            "ok null\n"
            "ok {\"all_synced\":true,\"active_tasks\":0,\"queued_tasks\":0,\"recent_errors\":0,"
            "\"paused\":true,\"online\":true}\n"
            "err Command no_such_command not found\n"
            "err Los argumentos deben ser un objeto JSON: [1]\n"
            "err Los argumentos deben ser un objeto JSON: {\"a\":\n"
            "err uso: COMANDO [ARGUMENTOS-JSON]\n"
            "err Command no\\tsuch not found\n"
            "ok null\n"
            "ok {\"all_synced\":true,\"active_tasks\":0,\"queued_tasks\":0,\"recent_errors\":0,"
            "\"paused\":false,\"online\":true}\n");
}

TEST_F(InvokeStdin, NoInputIsNoAnswer) {
  const LinesRun r = run("");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "");
}

}  // namespace
