/*
 * Turns SIGINT into a readable descriptor that one thread polls, and reads standard input in a
 * poll which that thread can end. When no bot takes the interrupt, the thread writes an eventfd
 * that the line reader polls beside its input. Nothing reads that eventfd back, so it stays
 * readable and later waits end at once too.
 */
#include "tools/console_input.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "inbox/telegram_adapter/telegram_adapter.h"

namespace vk {
namespace {

void signal_event(int fd) {
  const std::uint64_t one = 1;
  (void)!::write(fd, &one, sizeof one);
}

}  // namespace

InterruptWatch::InterruptWatch() {
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGINT);
  pthread_sigmask(SIG_BLOCK, &mask, nullptr);
  signal_fd_ = ::signalfd(-1, &mask, SFD_CLOEXEC);
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
}

InterruptWatch::~InterruptWatch() {
  // The thread polls these descriptors, so it is joined before they are closed; without start()
  // there is nothing to join.
  if (thread_.joinable()) {
    signal_event(stop_fd_);
    thread_.join();
  }
  for (int fd : {signal_fd_, stop_fd_, wake_fd_})
    if (fd >= 0) ::close(fd);
}

void InterruptWatch::start() {
  thread_ = std::thread([this] { watch(); });
}

void InterruptWatch::watch() {
  for (;;) {
    pollfd fds[2] = {{signal_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    signalfd_siginfo info;
    if (::read(signal_fd_, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
    if (telegram::interrupt_telegram_bot()) continue;
    // Set before the wake, so a reader woken by it already finds ended() true.
    ended_.store(true);
    signal_event(wake_fd_);
  }
}

bool LineReader::next(std::string& line) {
  for (;;) {
    if (const auto end = buffer_.find('\n'); end != std::string::npos) {
      line = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      return true;
    }
    // A last line without a newline is still returned; the following call gives false.
    if (eof_) {
      if (buffer_.empty()) return false;
      line = std::move(buffer_);
      buffer_.clear();
      return true;
    }
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      eof_ = true;
      continue;
    }
    // Checked before reading, so a wake wins over waiting input.
    if (fds[1].revents != 0) return false;
    char chunk[65536];
    const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
    if (n > 0)
      buffer_.append(chunk, static_cast<std::size_t>(n));
    else if (n == 0 || errno != EINTR)
      eof_ = true;
  }
}

}  // namespace vk
