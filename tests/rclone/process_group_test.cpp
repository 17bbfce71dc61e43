#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include "rclone/process.h"
#include "rclone/support.h"

namespace vk {
namespace {

ProcessRequest shell(const std::string& command, std::optional<std::string> input = std::nullopt) {
  return {"/bin/sh", {"-c", command}, {}, std::move(input)};
}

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
  auto out = run_process(shell("exec 0<&-; echo ignored", std::string(1 << 20, 'x')));
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(out->exit_code, 0);
  EXPECT_EQ(out->stdout, "ignored\n");
}

TEST(ProcessGroup, EachChildLeadsItsOwnGroup) {
  auto out = run_process(shell("ps -o pgid= -p $$ | tr -d ' '; echo $$"));
  ASSERT_TRUE(out.has_value()) << out.error();
  auto nl = out->stdout.find('\n');
  EXPECT_EQ(out->stdout.substr(0, nl), out->stdout.substr(nl + 1, out->stdout.size() - nl - 2));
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
  ASSERT_EQ(waited.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto out = waited.get();
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(out->exit_code, 128 + 15);
}

}  // namespace
}  // namespace vk
