/*
 * Runs work on threads whose owner can wait for their end with a deadline, which a plain join
 * cannot do. Thread and owner share a completion record that the thread marks when its work
 * returns or throws, and finished and join_until read that mark. The background functions keep
 * such threads in one list under a mutex until stop_background takes the list away.
 */
#include "lib/owned_thread.h"

#include <sys/wait.h>

#include <cerrno>
#include <list>

namespace vk {

OwnedThread::OwnedThread(ThreadWork work) : done_(std::make_shared<Done>()) {
  // Captures the record and not `this`, so the object can be moved or a let-go thread can run on
  // without touching it.
  thread_ = std::jthread([done = done_, work = std::move(work)](std::stop_token stop) {
    try {
      work(stop);
    } catch (...) {
      // Work that throws ends its thread, never the program.
    }
    // Set under the mutex, so a waiter between its check and its sleep cannot miss the
    // notification.
    std::lock_guard lock(done->mutex);
    done->finished = true;
    done->changed.notify_all();
  });
}

OwnedThread& OwnedThread::operator=(OwnedThread&& other) noexcept {
  if (this != &other) {
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
    }
    done_ = std::move(other.done_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

OwnedThread::~OwnedThread() {
  if (thread_.joinable()) {
    thread_.request_stop();
    // A thread that destroys its own owner cannot join itself.
    if (thread_.get_id() == std::this_thread::get_id())
      thread_.detach();
    else
      thread_.join();
  }
}

void OwnedThread::request_stop() { thread_.request_stop(); }

void OwnedThread::join() {
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

bool OwnedThread::finished() const {
  // Default-constructed or moved from: there is no work to wait for.
  if (!done_) return true;
  std::lock_guard lock(done_->mutex);
  return done_->finished;
}

bool OwnedThread::join_until(StopClock::time_point deadline) {
  if (!thread_.joinable()) return true;
  bool ended;
  {
    std::unique_lock lock(done_->mutex);
    ended = done_->changed.wait_until(lock, deadline, [&] { return done_->finished; });
  }
  // The work has returned, so this join only waits out the thread's last steps.
  if (ended && thread_.get_id() != std::this_thread::get_id()) {
    thread_.join();
    return true;
  }
  thread_.detach();
  return false;
}

namespace {

struct BackgroundSet {
  std::mutex mutex;
  std::list<OwnedThread> threads;
  bool stopped = false;
};

// Never destroyed: a thread let go at shutdown may still be running while
// the process exits.
BackgroundSet& background() {
  static auto* const set = new BackgroundSet;
  return *set;
}

}  // namespace

bool spawn_background(ThreadWork work) {
  BackgroundSet& set = background();
  // Declared before the lock and so destroyed after it is released: the joins happen outside the
  // mutex.
  std::list<OwnedThread> ended;
  std::lock_guard lock(set.mutex);
  if (set.stopped) return false;
  // The ones that are done are joined here, so the set only holds live work.
  for (auto it = set.threads.begin(); it != set.threads.end();) {
    // Taken before the splice, after which `it` belongs to `ended`.
    auto next = std::next(it);
    if (it->finished()) ended.splice(ended.end(), set.threads, it);
    it = next;
  }
  try {
    set.threads.emplace_back(std::move(work));
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

bool stop_background(StopClock::time_point deadline) {
  BackgroundSet& set = background();
  std::list<OwnedThread> threads;
  {
    std::lock_guard lock(set.mutex);
    set.stopped = true;
    // Taken out so that the waiting below does not hold the mutex and a late spawn is refused at
    // once.
    threads.swap(set.threads);
  }
  // All are signalled before the first wait, so they wind down together within the one deadline.
  for (auto& thread : threads) thread.request_stop();
  bool all = true;
  // join_until stands left of &&, so it runs for the remaining threads even after one has failed.
  for (auto& thread : threads) all = thread.join_until(deadline) && all;
  return all;
}

bool wait_for_child_end(pid_t pid, std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any tick;
  for (;;) {
    siginfo_t info{};
    // With WNOHANG a child still running gives 0 and leaves si_pid at 0, hence the zeroed info;
    // WNOWAIT keeps the zombie.
    const int rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | WNOHANG);
    if (rc < 0 && errno == EINTR) continue;
    // Already reaped elsewhere, or not our child: nothing left to wait for.
    if (rc < 0) return true;
    if (info.si_pid == pid) return true;
    std::unique_lock lock(mutex);
    // The predicate is never true: the wait ends on a stop request or after 100 ms, then the child
    // is looked at again.
    tick.wait_for(lock, stop, std::chrono::milliseconds(100), [] { return false; });
    if (stop.stop_requested()) return false;
  }
}

}  // namespace vk
