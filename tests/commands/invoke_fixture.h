// The real `veltrimak-invoke` run as a child process in a temp home: the
// home made and removed around each test, one run's exit code, standard
// output and standard error, and a line-mode run the test talks to.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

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

// The driver's line mode running in the temp home, reading the lines the test
// writes. Its answers go to a file read as they come, so that between two
// commands a test can wait on what the run does meanwhile (a fake server's
// requests, a log line) or signal it.
class InvokeLineHome : public InvokeHome {
 protected:
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      finish();
    }
    InvokeHome::TearDown();
  }

  // `env` as `driver` takes it.
  void start_driver(const std::string& env = "") {
    int in[2];
    ASSERT_EQ(::pipe(in), 0);
    const std::string command = "exec " + driver(env) + " --stdin > '" + out_file().string() + "' 2> '" +
                                err_file().string() + "'";
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::close(in[1]);
      ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    to_ = ::fdopen(in[1], "w");
  }
  // One command line; its answer line, waited for.
  std::string ask(const std::string& line) {
    std::fputs((line + "\n").c_str(), to_);
    std::fflush(to_);
    ++asked_;
    std::string answer = "(no answer)";
    wait_until([&] {
      auto got = complete_line(slurp(out_file()), asked_);
      if (got) answer = *got;
      return got.has_value();
    });
    return answer;
  }
  // Closes the input; the exit code, or -1 when it does not end in 10 s.
  int finish() {
    if (to_ != nullptr) std::fclose(to_);
    to_ = nullptr;
    int status = 0;
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         std::chrono::steady_clock::now() < until;) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = 0;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }
  std::string err() const { return slurp(err_file()); }
  std::filesystem::path out_file() const { return captures() / "out.txt"; }
  std::filesystem::path err_file() const { return captures() / "err.txt"; }

  // Polls `done` for up to 20 s.
  static bool wait_until(const std::function<bool()>& done) {
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         std::chrono::steady_clock::now() < until;) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  pid_t pid_ = 0;
  std::FILE* to_ = nullptr;
  std::size_t asked_ = 0;
};

}  // namespace vk::test
