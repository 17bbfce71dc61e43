// rclone's part played by output captured from it (the fixtures' capture
// scripts): the run as the runner returns it, both streams read as the
// program reads them.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "rclone/runner.h"
#include "rclone/support.h"
#include "rclone/testing.h"

namespace vk::test {

// NAME.stdout and NAME.stderr of `fixtures`, replayed through `run_rclone`
// with `args` by a script in `temp`, ending with exit code 1.
inline RcloneOutput replayed_run(const std::filesystem::path& fixtures, const std::string& name,
                                 const TempDir& temp,
                                 const std::vector<std::string>& args = {"copy", "a", "dest:a"}) {
  const auto program = write_script(
      temp / "replay-rclone", "cat '" + (fixtures / (name + ".stdout")).string() + "'\ncat '" +
                                  (fixtures / (name + ".stderr")).string() + "' >&2\nexit 1\n");
  set_rclone_program_for_testing(program);
  auto out = run_rclone({"rclone", (temp / "rclone.conf").string(), std::nullopt}, args, "");
  set_rclone_program_for_testing({});
  EXPECT_TRUE(out.has_value()) << out.error();
  return out.value_or(RcloneOutput{});
}

}  // namespace vk::test
