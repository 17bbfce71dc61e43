// The console side of the driver's line mode: SIGINT taken off its normal
// delivery, and standard input read line by line in a wait that an
// interrupt can end.
#pragma once

#include <atomic>
#include <string>
#include <thread>

namespace vk {

// SIGINT blocked in every thread and read from a signalfd by a thread of
// its own: it interrupts a running bot, or, with none, wakes the line reader
// to end the run. Made before any other thread starts, so that every thread
// inherits the block.
class InterruptWatch {
 public:
  InterruptWatch();
  ~InterruptWatch();
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;

  bool usable() const { return signal_fd_ >= 0 && stop_fd_ >= 0 && wake_fd_ >= 0; }
  void start();
  // Readable once an interrupt found no bot to stop.
  int wake_fd() const { return wake_fd_; }
  bool ended() const { return ended_.load(); }

 private:
  void watch();

  int signal_fd_ = -1;
  int stop_fd_ = -1;
  int wake_fd_ = -1;
  std::atomic<bool> ended_{false};
  std::thread thread_;
};

// The lines of standard input, read from the descriptor itself so that the
// wait for the next line also ends when `wake_fd` becomes readable.
class LineReader {
 public:
  explicit LineReader(int wake_fd) : wake_fd_(wake_fd) {}

  // False at the end of the input or once woken.
  bool next(std::string& line);

 private:
  int wake_fd_;
  std::string buffer_;
  bool eof_ = false;
};

}  // namespace vk
