// Owned threads and the work pool: bounded waits that really end, work that
// is dropped or run as promised, children waited for until a stop.
#include "lib/owned_thread.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/work_pool.h"

extern char** environ;

namespace vk {
namespace {

using namespace std::chrono_literals;

TEST(OwnedThread, AThreadThatHeedsItsTokenIsJoinedAndOneThatDoesNotIsLetGoAtTheDeadline) {
  OwnedThread heeds([](std::stop_token stop) {
    while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
  });
  auto release = std::make_shared<std::atomic<bool>>(false);
  OwnedThread deaf([release](std::stop_token) {
    while (!*release) std::this_thread::sleep_for(1ms);
  });
  heeds.request_stop();
  deaf.request_stop();
  const auto start = StopClock::now();
  EXPECT_TRUE(heeds.join_until(start + 2s));
  EXPECT_FALSE(deaf.join_until(StopClock::now() + 100ms));
  EXPECT_LT(StopClock::now() - start, 5s);  // the deaf thread never ends by itself
  EXPECT_FALSE(deaf.joinable());  // let go: its destructor waits for nothing
  *release = true;
}

TEST(WorkPool, ShutdownDropsWorkNotStartedAndWaitsForTheRunningWork) {
  WorkPool pool(2);
  std::atomic<int> ran{0};
  std::latch started(2);
  std::atomic<bool> go{false};
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(pool.post([&] {
      started.count_down();
      while (!go) std::this_thread::sleep_for(1ms);
      ++ran;
    }));
  }
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(pool.post([&] { ran += 100; }));
  started.wait();
  std::thread release([&] {
    std::this_thread::sleep_for(50ms);
    go = true;
  });
  EXPECT_TRUE(pool.shut_down(StopClock::now() + 5s));
  release.join();
  EXPECT_EQ(ran, 2);  // the two running, none of the ten waiting
  EXPECT_FALSE(pool.post([&] { ran += 1000; }));
  EXPECT_EQ(ran, 2);
}

TEST(WorkPool, JoinRunsEverythingPostedOnNoMoreThreadsThanItsWidth) {
  WorkPool pool(3);
  std::atomic<int> running{0}, most{0}, done{0};
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(pool.post([&] {
      const int now = ++running;
      for (int seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
      }
      std::this_thread::sleep_for(100us);
      --running;
      ++done;
    }));
  }
  pool.join();
  EXPECT_EQ(done, 200);
  EXPECT_LE(most, 3);
  EXPECT_GE(most, 1);
}

// Work under a key waits while its key holds what the rule allows, or
// while it is not ready; later work goes ahead of it meanwhile, and `join`
// still runs it all.
TEST(WorkPool, KeyedWorkWaitsForItsShareAndItsReadinessWhileLaterWorkGoesAhead) {
  WorkPool pool(3, [](unsigned, unsigned of_key) { return of_key == 0; });
  std::atomic<bool> release_a{false}, ready{false};
  std::atomic<int> a_running{0}, a_most{0};
  std::vector<std::string> order;
  std::mutex order_mutex;
  const auto note = [&](const std::string& name) {
    std::lock_guard lock(order_mutex);
    order.push_back(name);
  };
  const auto on_a = [&](const std::string& name) {
    return [&, name] {
      const int now = ++a_running;
      for (int seen = a_most; now > seen && !a_most.compare_exchange_weak(seen, now);) {
      }
      note(name);
      while (!release_a) std::this_thread::sleep_for(1ms);
      --a_running;
    };
  };
  ASSERT_TRUE(pool.post("A", on_a("a1")));
  while (a_running == 0) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(pool.post("A", on_a("a2")));
  ASSERT_TRUE(pool.post(
      "C", [&] { note("c"); }, [&] { return ready.load(); }));
  std::latch b_ran(1);
  ASSERT_TRUE(pool.post("B", [&] {
    note("b");
    b_ran.count_down();
  }));
  b_ran.wait();  // past a2, held by its key, and c, not ready
  {
    std::lock_guard lock(order_mutex);
    EXPECT_EQ(order, (std::vector<std::string>{"a1", "b"}));
  }
  ready = true;
  release_a = true;
  pool.join();
  EXPECT_EQ(order.size(), 4u);
  EXPECT_EQ(a_most, 1);
}

// With every thread idle and nothing else posted or ending, work that was
// not ready when it came is looked at again by itself.
TEST(WorkPool, WorkNotReadyWhenPostedStartsOnceReadyWithNothingElseHappening) {
  WorkPool pool(1);
  std::latch first(1);
  ASSERT_TRUE(pool.post([&] { first.count_down(); }));
  first.wait();
  std::this_thread::sleep_for(50ms);  // the one thread is idle again
  std::atomic<bool> ready{false};
  std::latch ran(1);
  ASSERT_TRUE(pool.post(
      "k", [&] { ran.count_down(); }, [&] { return ready.load(); }));
  std::this_thread::sleep_for(50ms);
  ready = true;
  // The recheck comes every 250 ms; without it nothing would start it.
  for (int i = 0; i < 300 && !ran.try_wait(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(ran.try_wait());
  pool.join();
}

pid_t spawn_sleep(const char* seconds) {
  pid_t pid = -1;
  char sleep_name[] = "sleep";
  char* argv[] = {sleep_name, const_cast<char*>(seconds), nullptr};
  EXPECT_EQ(posix_spawnp(&pid, "sleep", nullptr, nullptr, argv, environ), 0);
  return pid;
}

TEST(WaitForChildEnd, TellsAnEndedChildFromAStop) {
  const pid_t quick = spawn_sleep("0");
  EXPECT_TRUE(wait_for_child_end(quick, std::stop_token{}));
  int status = 0;
  EXPECT_EQ(waitpid(quick, &status, 0), quick);  // left for the caller to reap

  const pid_t slow = spawn_sleep("30");
  std::stop_source stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(50ms);
    stop.request_stop();
  });
  const auto start = StopClock::now();
  EXPECT_FALSE(wait_for_child_end(slow, stop.get_token()));
  EXPECT_LT(StopClock::now() - start, 5s);
  stopper.join();
  kill(slow, SIGKILL);
  waitpid(slow, &status, 0);
}

}  // namespace
}  // namespace vk
