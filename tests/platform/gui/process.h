// Child processes for the window test: started with extra environment,
// their merged output collected line by line for the test to wait on.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vk::gui_test {

class Child {
 public:
  // Starts `argv` with the test's environment plus `env` (which wins).
  Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env);
  ~Child();  // kills a child still running
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  bool started() const { return pid_ > 0; }
  // The first output line containing `needle` that arrives (or arrived)
  // after line number `from`; nothing when the time runs out.
  std::optional<std::string> wait_for(const std::string& needle, std::chrono::milliseconds timeout,
                                      std::size_t from = 0);
  bool saw(const std::string& needle) const;
  std::size_t line_count() const;
  std::string output() const;
  bool alive() const;
  // The exit status, or nothing when it is still running after `timeout`.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);
  void signal(int signo) const;
  // Waits until the child's output has ended (it exited, and so did every
  // process that shared its output).
  void drain();

 private:
  void read_output(int fd);

  pid_t pid_ = -1;
  std::optional<int> status_;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  bool eof_ = false;
};

// Runs a command to the end; its standard output, and the exit status.
struct Ran {
  int status = -1;
  std::string out;
};
Ran run(const std::vector<std::string>& argv);

// A TCP port on 127.0.0.1 that was free a moment ago.
int free_port();

}  // namespace vk::gui_test
