#include "rclone/process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <system_error>
#include <thread>

extern char** environ;

namespace vk {
namespace {

std::string os_error(int err) { return std::system_category().message(err); }

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// A pipe whose ends are close-on-exec (so children started at the same time
// by other threads do not inherit them and keep our reads from ending) and
// above the three standard descriptors (so the child's dup2 calls cannot
// overwrite one end with the other when the parent runs with 0-2 closed).
bool make_pipe(int fds[2]) {
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  for (int i = 0; i < 2; ++i) {
    if (fds[i] > 2) continue;
    int moved = ::fcntl(fds[i], F_DUPFD_CLOEXEC, 3);
    if (moved < 0) {
      int err = errno;
      ::close(fds[0]);
      ::close(fds[1]);
      errno = err;
      return false;
    }
    ::close(fds[i]);
    fds[i] = moved;
  }
  return true;
}

std::vector<std::string> child_environment(const ProcessRequest& request) {
  std::vector<std::string> env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    std::string_view name = text.substr(0, text.find('='));
    bool replaced = false;
    for (const auto& [key, value] : request.env) replaced = replaced || key == name;
    if (!replaced) env.emplace_back(text);
  }
  for (const auto& [key, value] : request.env) env.push_back(key + "=" + value);
  return env;
}

std::vector<char*> pointers_to(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (auto& text : texts) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

// Hands complete lines of `pending` to the handler and keeps the rest.
void deliver_lines(std::string& pending, const LineHandler& handler) {
  std::size_t start = 0;
  for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
    std::string_view line(pending.data() + start, nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    handler(line);
  }
  pending.erase(0, start);
}

// Closes what `child` still holds. A child that was never waited for is
// reaped on a thread of its own, so it does not stay a zombie.
void release(ChildProcess& child) {
  close_fd(child.stdout_fd);
  close_fd(child.stderr_fd);
  if (child.pid > 0) {
    std::thread([orphan = child.pid] {
      int status = 0;
      while (::waitpid(orphan, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  }
  child.pid = -1;
}

}  // namespace

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid(std::exchange(other.pid, -1)),
      stdout_fd(std::exchange(other.stdout_fd, -1)),
      stderr_fd(std::exchange(other.stderr_fd, -1)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    release(*this);
    pid = std::exchange(other.pid, -1);
    stdout_fd = std::exchange(other.stdout_fd, -1);
    stderr_fd = std::exchange(other.stderr_fd, -1);
  }
  return *this;
}

ChildProcess::~ChildProcess() { release(*this); }

Result<ChildProcess> start_process(const ProcessRequest& request) {
  int out[2], err[2];
  if (!make_pipe(out)) return fail(os_error(errno));
  if (!make_pipe(err)) {
    int e = errno;
    ::close(out[0]);
    ::close(out[1]);
    return fail(os_error(e));
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  // Descriptors of this process that lack close-on-exec (a database, a
  // socket) are none of the child's business.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  // The child starts with no blocked signals and SIGPIPE at its default,
  // whatever this process does with them.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, pipe_only;
  sigemptyset(&none);
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &pipe_only);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argv_texts;
  argv_texts.reserve(request.args.size() + 1);
  argv_texts.push_back(request.program);
  argv_texts.insert(argv_texts.end(), request.args.begin(), request.args.end());
  std::vector<std::string> env_texts = child_environment(request);
  std::vector<char*> argv = pointers_to(argv_texts);
  std::vector<char*> envp = pointers_to(env_texts);

  ChildProcess child;
  int rc = ::posix_spawnp(&child.pid, request.program.c_str(), &actions, &attr, argv.data(),
                          envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) {
    child.pid = -1;
    ::close(out[0]);
    ::close(err[0]);
    return fail(os_error(rc));
  }
  child.stdout_fd = out[0];
  child.stderr_fd = err[0];
  return child;
}

Result<ProcessOutput> wait_process(ChildProcess& child, const LineHandler& on_stderr_line) {
  ProcessOutput output;
  std::string pending;  // an unfinished standard-error line
  char buffer[8192];

  while (child.stdout_fd >= 0 || child.stderr_fd >= 0) {
    pollfd fds[2] = {{child.stdout_fd, POLLIN, 0}, {child.stderr_fd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      // Without poll we can still drain the pipes one after the other.
      fds[0].revents = child.stdout_fd >= 0 ? POLLIN : 0;
      fds[1].revents = child.stderr_fd >= 0 ? POLLIN : 0;
    }
    for (int i = 0; i < 2; ++i) {
      int& fd = i == 0 ? child.stdout_fd : child.stderr_fd;
      if (fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        if (n < 0) (i == 0 ? output.stdout_read_failed : output.stderr_read_failed) = true;
        close_fd(fd);
        continue;
      }
      std::string_view chunk(buffer, static_cast<std::size_t>(n));
      if (i == 0) {
        output.stdout.append(chunk);
      } else if (on_stderr_line) {
        pending.append(chunk);
        deliver_lines(pending, on_stderr_line);
      } else {
        output.stderr.append(chunk);
      }
    }
  }
  if (on_stderr_line && !pending.empty()) on_stderr_line(pending);

  int status = 0;
  while (::waitpid(child.pid, &status, 0) < 0) {
    if (errno == EINTR) continue;
    int e = errno;
    child.pid = -1;
    return fail(os_error(e));
  }
  child.pid = -1;
  output.exit_code = WIFEXITED(status)     ? WEXITSTATUS(status)
                     : WIFSIGNALED(status) ? 128 + WTERMSIG(status)
                                           : -1;
  return output;
}

Result<ProcessOutput> run_process(const ProcessRequest& request,
                                  const LineHandler& on_stderr_line) {
  auto child = start_process(request);
  if (!child) return fail(child.error());
  return wait_process(*child, on_stderr_line);
}

}  // namespace vk
