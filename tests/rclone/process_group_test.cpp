/*
 * Runs short shell scripts as children and checks how they are fed, read and ended. run_process
 * covers a child's whole life; start_process and wait_process split it, so that another thread can
 * end the child during the wait. Signals go to the child's process group, which also reaches
 * grandchildren that hold the pipes open. A child ended by a signal reports 128 plus the signal's
 * number.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "rclone/process.h"
#include "rclone/support.h"

namespace vk {
namespace {

ProcessRequest shell(const std::string& command, std::optional<std::string> input = std::nullopt) {
  return {"/bin/sh", {"-c", command}, {}, std::move(input)};
}

// cat returns at the end of its input, so "end" appears only if the pipe is closed after writing.
// An empty text still gives a pipe that ends at once.
TEST(ProcessInput, ReachesTheChildAndIsThenClosed) {
  auto out = run_process(shell("cat; echo end", "line one\nline two"));
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(out->stdout, "line one\nline twoend\n");

  auto empty = run_process(shell("cat; echo end", ""));
  ASSERT_TRUE(empty.has_value()) << empty.error();
  EXPECT_EQ(empty->stdout, "end\n");
}

TEST(ProcessInput, BigInputAndBigOutputAtOnceDoNotStall) {
  // Far more than a pipe holds in each direction: the child echoes its
  // input while we are still writing it.
  const std::string input(4 << 20, 'i');
  auto out = run_process(shell("cat; head -c 3000000 /dev/zero >&2", input));
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(out->stdout.size(), input.size());
  EXPECT_EQ(out->stderr.size(), 3000000u);
}

TEST(ProcessInput, AChildThatNeverReadsItsInputIsNoHarm) {
  // The script closes its standard input, so the write breaks off with a megabyte at hand. That
  // must neither end this program by SIGPIPE nor turn the run into an error.
  auto out = run_process(shell("exec 0<&-; echo ignored", std::string(1 << 20, 'x')));
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(out->exit_code, 0);
  EXPECT_EQ(out->stdout, "ignored\n");
}

TEST(ProcessGroup, EachChildLeadsItsOwnGroup) {
  auto out = run_process(shell("ps -o pgid= -p $$ | tr -d ' '; echo $$"));
  ASSERT_TRUE(out.has_value()) << out.error();
  auto nl = out->stdout.find('\n');
  // The script prints its group and its own process id, which are equal for a group's leader. With
  // "123\n123\n" the break is at 3, and the second part takes 8 - 3 - 2 = 3 characters, without
  // the last break.
  EXPECT_EQ(out->stdout.substr(0, nl), out->stdout.substr(nl + 1, out->stdout.size() - nl - 2));
  // In a shared group, a signal to the child's group would hit this program too.
  EXPECT_NE(out->stdout.substr(0, nl), std::to_string(getpgrp()));
}

TEST(ProcessGroup, EndingChildrenStopsOneThatWouldNeverEnd) {
  // The grandchild keeps the pipes open: only a signal to the whole group
  // lets the read end.
  auto child = start_process(shell("sleep 30 & wait"));
  ASSERT_TRUE(child.has_value()) << child.error();
  auto waited = std::async(std::launch::async, [&] { return wait_process(*child); });
  EXPECT_EQ(waited.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  end_running_children();
  // Ten seconds is well short of the script's 30, so an end by then is owed to the signal.
  ASSERT_EQ(waited.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto out = waited.get();
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(out->exit_code, 128 + 15);
}

// Signal 0 delivers nothing and just asks whether the process exists. One that has ended but has
// not been reaped still counts as alive.
bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

TEST(ProcessTimeLimit, EndsTheWholeGroupOfAChildThatRunsTooLong) {
  test::TempDir dir;
  const std::string pid_file = (dir / "pid").string();
  struct Case {
    const char* name;
    std::string script;
    bool timed_out;
    std::int32_t exit_code;
    std::chrono::seconds at_most;
  };
  // Each bound lies far below the 30 seconds of sleep, so a run that merely waits for the sleep
  // fails. In the third case sleep inherits the ignored SIGTERM from the shell, so it takes
  // SIGKILL to end both.
  const Case cases[] = {
      {"ends in time", "echo done", false, 0, std::chrono::seconds(5)},
      // A grandchild in the group holds the pipes: the whole group goes.
      {"ended by SIGTERM", "sleep 30 & echo $! > " + pid_file + "; wait", true, 128 + SIGTERM,
       std::chrono::seconds(5)},
      {"deaf to SIGTERM: SIGKILL", "trap '' TERM; sleep 30 & echo $! > " + pid_file + "; wait",
       true, 128 + SIGKILL, std::chrono::seconds(7)},
      // One that left the group keeps the pipes open: the wait gives up on
      // them rather than wait for it.
      {"pipes held outside the group", "setsid sleep 30 & echo $! > " + pid_file + "; wait", true,
       128 + SIGTERM, std::chrono::seconds(9)},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(pid_file);
    ProcessRequest request = shell(c.script);
    request.time_limit = std::chrono::milliseconds(300);
    const auto start = std::chrono::steady_clock::now();
    auto out = run_process(request);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(out.has_value()) << c.name << ": " << out.error();
    EXPECT_EQ(out->timed_out, c.timed_out) << c.name;
    EXPECT_EQ(out->exit_code, c.exit_code) << c.name;
    EXPECT_LT(took, c.at_most) << c.name;
    if (!std::filesystem::exists(pid_file)) continue;
    const pid_t grandchild = std::stoi(test::read_file(pid_file));
    // Outside the group, this grandchild is not reached by the limit, so the test ends it itself.
    if (std::string(c.name) == "pipes held outside the group") {
      ::kill(grandchild, SIGKILL);
      continue;
    }
    // Allows up to 100 times 20 ms, two seconds, for the orphan to be reaped after the signal.
    for (int i = 0; i < 100 && alive(grandchild); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(alive(grandchild)) << c.name << ": the grandchild outlived the limit";
  }
}

TEST(ProcessTimeLimit, AChildThatEndsInTimeKeepsAllItsOutput) {
  ProcessRequest request = shell("sleep 0.2; head -c 200000 /dev/zero | tr '\\0' o; echo err >&2");
  request.time_limit = std::chrono::seconds(20);
  auto out = run_process(request);
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_FALSE(out->timed_out);
  EXPECT_EQ(out->exit_code, 0);
  EXPECT_EQ(out->stdout.size(), 200000u);
  EXPECT_EQ(out->stderr, "err\n");
}

// A limit reaching past what the clock counts from now (a stall limit that
// a bandwidth limit stretched) is no limit: the child runs to its end.
TEST(ProcessTimeLimit, ALimitPastTheClocksRangeNeverEndsTheChild) {
  // In nanoseconds the first limit is 1.4e20, beyond the 9.2e18 that 64 signed bits hold. Added to
  // the present time with wrapping, either limit would give a moment already past and end the
  // child at once.
  for (const auto limit :
       {std::chrono::milliseconds(140'000'000'000'000), std::chrono::milliseconds::max()}) {
    for (const bool stall : {false, true}) {
      ProcessRequest request = shell("sleep 0.3; echo done");
      (stall ? request.stall_limit : request.time_limit) = limit;
      auto out = run_process(request);
      ASSERT_TRUE(out.has_value()) << out.error();
      EXPECT_FALSE(out->timed_out) << limit.count() << (stall ? " ms without progress" : " ms");
      EXPECT_EQ(out->stdout, "done\n");
    }
  }
}

}  // namespace
}  // namespace vk
