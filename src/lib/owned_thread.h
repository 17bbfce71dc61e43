// Threads of ours that always have an owner: each runs work that takes a
// stop token, and its owner waits for its end for a bounded time at
// shutdown instead of letting it run on unseen. Also the program-wide set of
// background threads (uploads, child reapers) that nobody waits for at once.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

namespace vk {

using StopClock = std::chrono::steady_clock;
using ThreadWork = std::function<void(std::stop_token)>;

class OwnedThread {
 public:
  OwnedThread() = default;
  // Throws std::system_error, as std::thread does, when no thread can start.
  explicit OwnedThread(ThreadWork work);
  OwnedThread(OwnedThread&&) noexcept = default;
  OwnedThread& operator=(OwnedThread&& other) noexcept;
  ~OwnedThread();  // stop, then an unbounded join

  bool joinable() const { return thread_.joinable(); }
  void request_stop();
  // The work has returned (the thread may still be unwinding).
  bool finished() const;
  // Waits for the work's own end, without a stop request.
  void join();
  // Waits until the work has returned or `deadline` has passed. Joins the
  // thread in the first case and lets it go in the second (its work keeps
  // alive only what it holds itself). True when joined.
  bool join_until(StopClock::time_point deadline);

 private:
  struct Done {
    mutable std::mutex mutex;
    std::condition_variable changed;
    bool finished = false;
  };
  std::shared_ptr<Done> done_;
  std::jthread thread_;
};

// Starts `work` on a thread of the background set. False when no thread can
// start or the set has already been stopped; then `work` never runs.
bool spawn_background(ThreadWork work);

// Signals every background thread's stop token, refuses later spawns and
// waits until `deadline` for the running ones; those still running then are
// let go. True when all of them ended.
bool stop_background(StopClock::time_point deadline);

// Waits until child `pid` has ended or `stop` is signalled; the ended child
// is left unreaped (a zombie) for the caller's `waitpid`. True when it ended.
bool wait_for_child_end(pid_t pid, std::stop_token stop);

}  // namespace vk
