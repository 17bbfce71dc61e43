#include "rclone/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "lib/files.h"
#include "lib/owned_thread.h"
#include "lib/text.h"
#include "lib/time.h"

extern char** environ;

namespace vk {
namespace {

constexpr const char* kShuttingDownText = "el programa se está cerrando";

// The children started and not yet reaped; each leads its own process group,
// so one signal reaches whatever it started in turn.
struct LiveChildren {
  std::mutex mutex;
  std::map<pid_t, bool> pids;  // pid → outlives the program
  bool refusing = false;
};

LiveChildren& live_children() {
  static LiveChildren* instance = new LiveChildren;  // outlives exit handlers
  return *instance;
}

void forget_child(pid_t pid) {
  auto& live = live_children();
  std::lock_guard lock(live.mutex);
  live.pids.erase(pid);
}

// Drops the ended child from the registry while it is still a zombie (so
// its id cannot have been handed to another process yet), then reaps it.
pid_t reap_ended(pid_t pid, int& status) {
  forget_child(pid);
  pid_t rc;
  while ((rc = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  return rc;
}

pid_t reap(pid_t pid, int& status) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  return reap_ended(pid, status);
}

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

// Splits a stream into the lines a handler gets. A line past
// `kMaxHandedLineBytes` is handed over cut, and what follows of it is
// skipped to its end: a child's endless line costs neither memory nor time.
class LineSplitter {
 public:
  explicit LineSplitter(const LineHandler& handler) : handler_(handler) {}

  void feed(std::string_view chunk) {
    while (!chunk.empty()) {
      const std::size_t nl = chunk.find('\n');
      keep(chunk.substr(0, nl));
      if (nl == std::string_view::npos) return;
      hand_over();
      chunk.remove_prefix(nl + 1);
    }
  }

  // The last line, when the stream did not end with "\n": a "\r" at its
  // end stays, as it stands before no "\n".
  void finish() {
    if (!pending_.empty()) handler_(pending_);
  }

 private:
  void keep(std::string_view piece) {
    const std::size_t room = kMaxHandedLineBytes - pending_.size();
    if (piece.size() > room) cut_ = true;
    pending_.append(piece.substr(0, room));
  }

  void hand_over() {
    std::string_view line(pending_);
    if (!cut_ && line.ends_with('\r')) line.remove_suffix(1);
    handler_(line);
    pending_.clear();
    cut_ = false;
  }

  const LineHandler& handler_;
  std::string pending_;
  bool cut_ = false;
};

void collect(std::string& text, std::string_view chunk, std::optional<std::size_t> kept_bytes) {
  if (kept_bytes)
    append_keeping_end(text, chunk, *kept_bytes);
  else
    text.append(chunk);
}

// Closes what `child` still holds. A child that was never waited for is
// reaped on a background thread, so it does not stay a zombie; at shutdown
// that thread stops waiting and the child is left to the system.
void release(ChildProcess& child) {
  close_fd(child.stdout_fd);
  close_fd(child.stderr_fd);
  close_fd(child.stdin_fd);
  child.input.clear();
  if (child.pid > 0) {
    (void)spawn_background([orphan = child.pid](std::stop_token stop) {
      if (!wait_for_child_end(orphan, stop)) return;
      int status = 0;
      reap_ended(orphan, status);
    });
  }
  child.pid = -1;
}

}  // namespace

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid(std::exchange(other.pid, -1)),
      stdout_fd(std::exchange(other.stdout_fd, -1)),
      stderr_fd(std::exchange(other.stderr_fd, -1)),
      stdin_fd(std::exchange(other.stdin_fd, -1)),
      input(std::move(other.input)),
      deadline(std::exchange(other.deadline, std::nullopt)),
      stall_limit(std::exchange(other.stall_limit, std::nullopt)),
      progressed_at(other.progressed_at),
      stdout_kept_bytes(other.stdout_kept_bytes),
      stderr_kept_bytes(other.stderr_kept_bytes) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    release(*this);
    pid = std::exchange(other.pid, -1);
    stdout_fd = std::exchange(other.stdout_fd, -1);
    stderr_fd = std::exchange(other.stderr_fd, -1);
    stdin_fd = std::exchange(other.stdin_fd, -1);
    input = std::move(other.input);
    deadline = std::exchange(other.deadline, std::nullopt);
    stall_limit = std::exchange(other.stall_limit, std::nullopt);
    progressed_at = other.progressed_at;
    stdout_kept_bytes = other.stdout_kept_bytes;
    stderr_kept_bytes = other.stderr_kept_bytes;
  }
  return *this;
}

ChildProcess::~ChildProcess() { release(*this); }

Result<ChildProcess> start_process(const ProcessRequest& request) {
  // out, err and, with input, in: [0] is the read end, [1] the write end.
  int pipes[3][2] = {{-1, -1}, {-1, -1}, {-1, -1}};
  const int count = request.input ? 3 : 2;
  const int first = request.discard_output ? 2 : 0;
  auto close_all = [&] {
    for (auto& p : pipes)
      for (int& fd : p) close_fd(fd);
  };
  for (int i = first; i < count; ++i) {
    if (!make_pipe(pipes[i])) {
      int e = errno;
      close_all();
      return fail(os_error(e));
    }
  }
  auto& out = pipes[0];
  auto& err = pipes[1];
  auto& in = pipes[2];

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (request.input)
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  else
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (request.discard_output) {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  } else {
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  }
  // Descriptors of this process that lack close-on-exec (a database, a
  // socket) are none of the child's business.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  // The child starts with no blocked signals and SIGPIPE at its default,
  // whatever this process does with them, in a process group of its own.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, pipe_only;
  sigemptyset(&none);
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &pipe_only);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  std::vector<std::string> argv_texts;
  argv_texts.reserve(request.args.size() + 1);
  argv_texts.push_back(request.program);
  argv_texts.insert(argv_texts.end(), request.args.begin(), request.args.end());
  std::vector<std::string> env_texts = child_environment(request);
  std::vector<char*> argv = pointers_to(argv_texts);
  std::vector<char*> envp = pointers_to(env_texts);

  ChildProcess child;
  // Held across the spawn so that an exit handler running meanwhile either
  // sees the new child or runs before it exists.
  static std::once_flag at_exit;
  std::call_once(at_exit, [] { std::atexit([] { end_running_children(); }); });
  int rc;
  {
    auto& live = live_children();
    std::lock_guard lock(live.mutex);
    if (live.refusing) {
      posix_spawn_file_actions_destroy(&actions);
      posix_spawnattr_destroy(&attr);
      close_all();
      return fail(kShuttingDownText);
    }
    rc = ::posix_spawnp(&child.pid, request.program.c_str(), &actions, &attr, argv.data(),
                        envp.data());
    if (rc == 0) live.pids.emplace(child.pid, request.outlives_program);
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    child.pid = -1;
    close_all();
    return fail(os_error(rc));
  }
  const auto started_at = std::chrono::steady_clock::now();
  if (request.time_limit) child.deadline = saturating_deadline(started_at, *request.time_limit);
  child.stall_limit = request.stall_limit;
  child.progressed_at = started_at;
  child.stdout_kept_bytes = request.stdout_kept_bytes;
  child.stderr_kept_bytes = request.stderr_kept_bytes;
  close_fd(out[1]);
  close_fd(err[1]);
  close_fd(in[0]);
  child.stdout_fd = std::exchange(out[0], -1);
  child.stderr_fd = std::exchange(err[0], -1);
  if (request.input) {
    child.stdin_fd = std::exchange(in[1], -1);
    child.input = *request.input;
    // Written from the read loop, a piece at a time, so a child that does
    // not read its input cannot stop us from draining its output.
    ::fcntl(child.stdin_fd, F_SETFL, ::fcntl(child.stdin_fd, F_GETFL) | O_NONBLOCK);
    if (child.input.empty()) close_fd(child.stdin_fd);
  }
  return child;
}

namespace {

// Writes what the child's input pipe takes now; closes it when everything is
// written or the child has closed its end.
void feed_input(ChildProcess& child) {
  while (!child.input.empty()) {
    ssize_t n = ::write(child.stdin_fd, child.input.data(), child.input.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return;
    if (n <= 0) break;  // EPIPE: the child will not read the rest
    child.input.erase(0, static_cast<std::size_t>(n));
  }
  child.input.clear();
  close_fd(child.stdin_fd);
}

// While it lives, a write to a pipe whose reader has gone fails with EPIPE
// instead of killing this process; a SIGPIPE raised meanwhile is taken off
// the thread before the old mask comes back.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~SigpipeGuard() {
    sigset_t pending;
    sigpending(&pending);
    if (!was_pending_ && sigismember(&pending, SIGPIPE) == 1) {
      timespec zero{0, 0};
      while (sigtimedwait(&pipe_, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t pipe_, old_;
  bool was_pending_ = false;
};

// The steps a child's time or stall limit takes once it has run out:
// SIGTERM to its process group, SIGKILL two seconds later, and two seconds
// after that the wait stops waiting for pipes or an end that never come (a
// process stuck in the kernel, or one that left the group with our pipes).
class Overtime {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kGrace = std::chrono::seconds(2);

  explicit Overtime(const ChildProcess& child) : child_(child), group_(child.pid) {}

  // How long a wait may block before `check` has something to do; -1 for
  // as long as it takes.
  int wait_ms() const {
    const auto due = next();
    if (!due) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*due - Clock::now());
    return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 60'000));
  }
  // Takes the step whose time has come; the next one follows a grace
  // period after it.
  void check() {
    const auto now = Clock::now();
    const auto due = next();
    if (!due || now < *due) return;
    switch (stage_) {
      case Stage::Running:
        stalled_ = !child_.deadline || now < *child_.deadline;
        ::kill(-group_, SIGTERM);
        stage_ = Stage::Terminated;
        break;
      case Stage::Terminated:
        ::kill(-group_, SIGKILL);
        stage_ = Stage::Killed;
        break;
      case Stage::Killed:
      case Stage::GivenUp:
        stage_ = Stage::GivenUp;
        break;
    }
    grace_end_ = now + kGrace;
  }
  bool limited() const { return child_.deadline || child_.stall_limit; }
  bool expired() const { return stage_ != Stage::Running; }
  bool stalled() const { return stalled_; }
  bool given_up() const { return stage_ == Stage::GivenUp; }

 private:
  enum class Stage { Running, Terminated, Killed, GivenUp };

  // When the next step is due: the earlier limit while the child runs, the
  // end of the grace period once it has been told to end.
  std::optional<Clock::time_point> next() const {
    if (stage_ == Stage::GivenUp) return std::nullopt;
    if (stage_ != Stage::Running) return grace_end_;
    std::optional<Clock::time_point> due = child_.deadline;
    if (child_.stall_limit) {
      const Clock::time_point stall_due =
          saturating_deadline(child_.progressed_at, *child_.stall_limit);
      if (!due || stall_due < *due) due = stall_due;
    }
    return due;
  }

  const ChildProcess& child_;
  pid_t group_;
  Stage stage_ = Stage::Running;
  bool stalled_ = false;
  Clock::time_point grace_end_{};
};

// True once the child has ended (it stays a zombie for `reap`), false when
// the time limit gave up on it first. Without a limit it waits as long as
// the child runs.
bool await_end(pid_t pid, Overtime& overtime) {
  // A child that has closed its pipes ends a moment later: the first looks
  // come soon after one another.
  int pause_ms = 1;
  for (;;) {
    siginfo_t info{};
    const int flags = WEXITED | WNOWAIT | (overtime.limited() ? WNOHANG : 0);
    const int rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, flags);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0 || info.si_pid == pid) return true;  // an error shows in the reap
    overtime.check();
    if (overtime.given_up()) return false;
    std::this_thread::sleep_for(
        std::chrono::milliseconds(std::clamp(overtime.wait_ms(), 1, pause_ms)));
    pause_ms = std::min(pause_ms * 2, 50);
  }
}

}  // namespace

Result<ProcessOutput> wait_process(ChildProcess& child, const LineHandler& on_stderr_line,
                                   const LineHandler& on_stdout_line) {
  ProcessOutput output;
  LineSplitter stderr_lines(on_stderr_line);
  LineSplitter stdout_lines(on_stdout_line);
  char buffer[8192];
  std::optional<SigpipeGuard> sigpipe;
  if (child.stdin_fd >= 0) sigpipe.emplace();
  Overtime overtime(child);

  while (child.stdout_fd >= 0 || child.stderr_fd >= 0 || child.stdin_fd >= 0) {
    overtime.check();
    if (overtime.given_up()) {
      close_fd(child.stdout_fd);
      close_fd(child.stderr_fd);
      close_fd(child.stdin_fd);
      break;
    }
    pollfd fds[3] = {{child.stdout_fd, POLLIN, 0},
                     {child.stderr_fd, POLLIN, 0},
                     {child.stdin_fd, POLLOUT, 0}};
    const int ready = ::poll(fds, 3, overtime.wait_ms());
    if (ready == 0) continue;
    if (ready < 0) {
      if (errno == EINTR) continue;
      // Without poll we can still drain the pipes one after the other.
      fds[0].revents = child.stdout_fd >= 0 ? POLLIN : 0;
      fds[1].revents = child.stderr_fd >= 0 ? POLLIN : 0;
      fds[2].revents = child.stdin_fd >= 0 ? POLLOUT : 0;
    }
    if (child.stdin_fd >= 0 && fds[2].revents != 0) feed_input(child);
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
        collect(output.stdout, chunk, child.stdout_kept_bytes);
        if (on_stdout_line) stdout_lines.feed(chunk);
      } else if (on_stderr_line) {
        stderr_lines.feed(chunk);
      } else {
        collect(output.stderr, chunk, child.stderr_kept_bytes);
      }
    }
  }
  sigpipe.reset();
  if (on_stderr_line) stderr_lines.finish();
  if (on_stdout_line) stdout_lines.finish();

  // A child the limit could not end stays in `child`, whose release reaps
  // it in the background.
  const bool ended = await_end(child.pid, overtime);
  output.timed_out = overtime.expired();
  output.stalled = overtime.stalled();
  if (!ended) return output;
  int status = 0;
  const pid_t pid = std::exchange(child.pid, -1);
  if (reap(pid, status) < 0) return fail(os_error(errno));
  output.exit_code = WIFEXITED(status)     ? WEXITSTATUS(status)
                     : WIFSIGNALED(status) ? 128 + WTERMSIG(status)
                                           : -1;
  return output;
}

void end_running_children(int signal_number) {
  auto& live = live_children();
  std::lock_guard lock(live.mutex);
  for (const auto& [pid, outlives] : live.pids) {
    if (!outlives) ::kill(-pid, signal_number);
  }
}

void refuse_new_children() {
  auto& live = live_children();
  std::lock_guard lock(live.mutex);
  live.refusing = true;
}

bool children_running() {
  auto& live = live_children();
  std::lock_guard lock(live.mutex);
  for (const auto& [pid, outlives] : live.pids) {
    if (!outlives) return true;
  }
  return false;
}

Result<ProcessOutput> run_process(const ProcessRequest& request,
                                  const LineHandler& on_stderr_line) {
  auto child = start_process(request);
  if (!child) return fail(child.error());
  return wait_process(*child, on_stderr_line);
}

}  // namespace vk
