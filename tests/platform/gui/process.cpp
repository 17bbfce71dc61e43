/*
 * Starts a child with posix_spawn, with its standard output and error joined in one pipe, and lets
 * a test wait on what it prints. A reader thread per child splits the pipe into lines and stores
 * them under a mutex; wait_for, saw, line_count and output read that shared list. The exit status
 * is kept apart from the output: wait_exit polls for it and stores it, and the other methods treat
 * a stored status as a process that is gone. To read the complete output, wait for the exit, then
 * drain, then call output, as run does.
 */
#include "platform/gui/process.h"

#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cstring>

extern char** environ;

namespace vk::gui_test {

namespace {

// Inherited entries whose name is in extra are left out, so no name appears twice: with A=1
// inherited and A set to 2 in extra, the result holds only A=2.
std::vector<std::string> environment_with(const std::map<std::string, std::string>& extra) {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    if (!extra.contains(name)) out.push_back(entry);
  }
  for (const auto& [name, value] : extra) out.push_back(name + "=" + value);
  return out;
}

// The pointers lead into the strings' own buffers, so the vector passed in must outlive them and
// stay unchanged. The closing null is the end mark posix_spawn expects.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

pid_t spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
            int out_fd) {
  std::vector<std::string> args = argv;
  std::vector<std::string> envs = environment_with(env);
  auto arg_ptrs = pointers(args);
  auto env_ptrs = pointers(envs);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard input is empty, so a child that reads it gets end of file at once instead of waiting
  // on the terminal.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (out_fd >= 0) {
    // The pipe is close-on-exec, but copies made by dup2 are not: the child keeps descriptors 1
    // and 2 and loses the originals.
    posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
    posix_spawn_file_actions_adddup2(&actions, out_fd, 2);
  }
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0].c_str(), &actions, nullptr, arg_ptrs.data(), env_ptrs.data()) != 0) {
    pid = -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

}  // namespace

Child::Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  pid_ = spawn(argv, env, fds[1]);
  // The parent's copy of the write end must go, or the reader would never see end of file.
  close(fds[1]);
  if (pid_ <= 0) {
    close(fds[0]);
    return;
  }
  reader_ = std::thread([this, fd = fds[0]] { read_output(fd); });
}

Child::~Child() {
  if (pid_ > 0 && !status_) {
    kill(pid_, SIGKILL);
    wait_exit(std::chrono::seconds(5));
  }
  if (reader_.joinable()) reader_.join();
}

void Child::read_output(int fd) {
  std::string partial;
  char buffer[4096];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    partial.append(buffer, static_cast<std::size_t>(n));
    std::size_t end;
    // One read may bring several lines or half of one; the unfinished rest stays in partial until
    // its newline comes, or is stored as the last line at the end.
    while ((end = partial.find('\n')) != std::string::npos) {
      std::lock_guard lock(mutex_);
      lines_.push_back(partial.substr(0, end));
      partial.erase(0, end + 1);
      changed_.notify_all();
    }
  }
  close(fd);
  std::lock_guard lock(mutex_);
  if (!partial.empty()) lines_.push_back(partial);
  eof_ = true;
  changed_.notify_all();
}

std::optional<std::string> Child::wait_for(const std::string& needle,
                                           std::chrono::milliseconds timeout, std::size_t from) {
  std::unique_lock lock(mutex_);
  // Kept across wake-ups, so each line is searched once.
  std::size_t checked = from;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    for (; checked < lines_.size(); ++checked) {
      if (lines_[checked].find(needle) != std::string::npos) return lines_[checked];
    }
    // Tested only after the stored lines were searched, so a match in the last output still
    // counts.
    if (eof_) return std::nullopt;
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) {
      // A line may have come in while the wait was timing out, so the new ones get one last look.
      for (; checked < lines_.size(); ++checked) {
        if (lines_[checked].find(needle) != std::string::npos) return lines_[checked];
      }
      return std::nullopt;
    }
  }
}

bool Child::saw(const std::string& needle) const {
  std::lock_guard lock(mutex_);
  for (const std::string& line : lines_) {
    if (line.find(needle) != std::string::npos) return true;
  }
  return false;
}

std::size_t Child::line_count() const {
  std::lock_guard lock(mutex_);
  return lines_.size();
}

std::string Child::output() const {
  std::lock_guard lock(mutex_);
  std::string out;
  for (const std::string& line : lines_) out += line + "\n";
  return out;
}

bool Child::alive() const {
  if (pid_ <= 0 || status_) return false;
  int status = 0;
  return waitpid(pid_, &status, WNOHANG) == 0;
}

std::optional<int> Child::wait_exit(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      // Uses the shell's convention: exit code 3 gives 3, and death by SIGKILL, signal 9, gives
      // 128 + 9 = 137.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return status_;
    }
    if (done < 0 || std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

void Child::drain() {
  if (reader_.joinable()) reader_.join();
}

void Child::signal(int signo) const {
  if (pid_ > 0 && !status_) kill(pid_, signo);
}

Ran run(const std::vector<std::string>& argv) {
  Child child(argv, {});
  Ran ran;
  if (!child.started()) return ran;
  auto status = child.wait_exit(std::chrono::seconds(60));
  ran.status = status.value_or(-1);
  // The process can be gone while its last lines are still in the pipe; the reader has to finish
  // before the output is copied.
  child.drain();
  ran.out = child.output();
  return ran;
}

int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port, which getsockname then reads back.
  addr.sin_port = 0;
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  close(fd);
  return port;
}

}  // namespace vk::gui_test
