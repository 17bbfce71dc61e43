// Running rclone. `run_rclone` serves transfers, deletions and the removal
// of a remote: it adds the standard options, logs progress and error lines
// while the child runs and returns an `RcloneOutput`. The direct calls serve
// queries and account creation: the caller names every argument itself and
// gets the whole output when the child has ended.
//
// Every call blocks until its child ends (there is no time-out); callers run
// it on a worker thread. Calls share nothing and may run at the same time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "lib/result.h"
#include "rclone/context.h"

namespace vk {

struct RcloneOutput {
  bool success = false;                      // exit code 0
  std::optional<std::int32_t> exit_code;     // always set in a returned record
  std::string stdout;                        // whole standard output; empty when it is not UTF-8
  std::string stderr;                        // each stderr line (lossy UTF-8) and "\n"
  std::optional<std::string> last_progress;  // last line with "%" or "ETA"
  std::optional<std::string> error_summary;  // only when not successful
};

// Runs rclone with `args` followed by "--config" and the run's path,
// "--stats" "1s", "--stats-one-line", "--progress", "--log-level" "INFO"
// and, when `bandwidth_limit` is not empty, "--bwlimit" `bandwidth_limit`.
// The run's password, when present (even empty), becomes RCLONE_CONFIG_PASS.
// A non-zero exit is a record with `success` false; the error is only for a
// child that cannot be started or awaited.
Result<RcloneOutput> run_rclone(const RcloneRun& run, const std::vector<std::string>& args,
                                const std::string& bandwidth_limit);

struct DirectOutput {
  std::int32_t exit_code = -1;
  std::string stdout;  // decoded as UTF-8, invalid bytes replaced by U+FFFD
  std::string stderr;  // likewise
  bool success() const { return exit_code == 0; }
};

// A direct call: exactly `args` (the caller includes "--config" and the
// run's path when it needs them), RCLONE_CONFIG_PASS from the run's password
// when present. `input`, when given, is what the child reads on standard input
// (else it reads /dev/null). The error is the operating system's text for a
// child that could not be started or awaited; callers put their own words
// around it.
Result<DirectOutput> run_rclone_direct(const RcloneRun& run, const std::vector<std::string>& args,
                                       std::optional<std::string> input = std::nullopt);

// The program a run starts: its own, unless a test has pointed the driver
// elsewhere (rclone/testing.h).
std::filesystem::path rclone_program(const RcloneRun& run);

}  // namespace vk
