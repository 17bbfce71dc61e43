/*
 * Runs short shell scripts through run_process and checks what comes back: which descriptors and
 * variables the child sees, how standard error is collected or handed over by line, how much
 * output is kept and how a program name is found. Each test asserts that the run gave a result
 * before it reads the result, since a run can also end in an error text.
 */
#include "rclone/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "rclone/support.h"

namespace vk {
namespace {

ProcessRequest shell(const std::string& command) { return {"/bin/sh", {"-c", command}, {}, {}}; }

TEST(RunProcess, ChildGetsNoDescriptorThatLacksCloseOnExec) {
  int fd = ::open("/dev/null", O_RDONLY);  // deliberately inheritable
  // A number from 3 up keeps the probe apart from the standard streams, which the child has open
  // in any case.
  ASSERT_GE(fd, 3);
  // The shell puts its own process id for $$, so the child's descriptors are looked at, not the
  // parent's.
  auto out = run_process(shell("if [ -e /proc/$$/fd/" + std::to_string(fd) +
                               " ]; then echo leaked; else echo closed; fi"));
  ::close(fd);
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(out->stdout, "closed\n");
}

TEST(RunProcess, AddedVariableReplacesInheritedOne) {
  test::ScopedEnv inherited("VK_PROCESS_TEST", "old");
  ProcessRequest request = shell("env | grep '^VK_PROCESS_TEST='");
  request.env = {{"VK_PROCESS_TEST", "new"}};
  auto out = run_process(request);
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(out->stdout, "VK_PROCESS_TEST=new\n");
}

TEST(RunProcess, CollectsStderrWholeOrHandsOverLines) {
  const std::string command = "printf 'a\\r\\nb\\rc\\n\\nlast' >&2; exit 4";
  auto whole = run_process(shell(command));
  ASSERT_TRUE(whole.has_value()) << whole.error();
  EXPECT_EQ(whole->exit_code, 4);
  EXPECT_EQ(whole->stderr, "a\r\nb\rc\n\nlast");

  std::vector<std::string> lines;
  auto by_line = run_process(shell(command), [&](std::string_view l) { lines.emplace_back(l); });
  ASSERT_TRUE(by_line.has_value()) << by_line.error();
  EXPECT_EQ(by_line->stderr, "");
  // A \r goes only where it stands right before \n: the one in "b\rc" stays. The empty line is
  // handed over too, and so is the last piece without a newline.
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "b\rc", "", "last"}));
}

// A child's endless line reaches the handler cut, and the lines after it
// whole; what is collected without a handler keeps its end when bounded.
TEST(RunProcess, AnEndlessLineIsHandedOverCutAndCollectedOutputKeepsItsEnd) {
  const std::string command =
      "head -c 3000000 /dev/zero | tr '\\0' x >&2; printf '\\nnext\\n' >&2; "
      "head -c 3000000 /dev/zero | tr '\\0' y; printf '\\nsummary\\n'";
  std::vector<std::string> lines;
  ProcessRequest request = shell(command);
  request.stdout_kept_bytes = 1000;
  auto out = run_process(request, [&](std::string_view l) { lines.emplace_back(l); });
  ASSERT_TRUE(out.has_value()) << out.error();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], std::string(kMaxHandedLineBytes, 'x'));
  EXPECT_EQ(lines[1], "next");
  // Up to twice the 1000 bytes asked for may stay of about 3 MB written.
  EXPECT_LE(out->stdout.size(), 2000u);
  EXPECT_TRUE(out->stdout.ends_with("y\nsummary\n")) << out->stdout.substr(0, 40);
}

TEST(RunProcess, BareNameIsLookedUpInPath) {
  auto out = run_process({"sh", {"-c", "echo found"}, {}, {}});
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(out->stdout, "found\n");
}

}  // namespace
}  // namespace vk
