// Running rclone. `run_rclone` serves transfers, deletions and the removal
// of a remote: it adds the standard options, logs progress and error lines
// while the child runs and returns an `RcloneOutput`. The direct calls serve
// queries and account creation: the caller names every argument itself and
// gets the whole output when the child has ended.
//
// Every child is bounded. A transfer or deletion carries rclone's own stall
// limits (no answer to a connection within 30 s, no traffic for 60 s, three
// low-level tries, one attempt: the queue's retry policy stands in for
// rclone's whole-run retries), and is ended, with its process group, once
// its statistics have shown no progress (bytes moved, files checked or
// transferred) for 300 s: a server that trickles an endless error body keeps
// rclone's own limits from firing. Such a run fails as a connection problem
// ("… (timeout)"). There is no limit on its whole length, so a large upload
// that keeps moving is never cut. A query or configuration run is ended,
// with its process group, after 60 s in all, and fails with a text that
// says "timeout".
//
// Every call blocks until its child ends; callers run it on a worker thread.
// Calls share nothing and may run at the same time.
#pragma once

#include <chrono>
#include <cstddef>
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
  // rclone's log lines as it wrote them (a file's name as its own bytes,
  // UTF-8 or not), each followed by "\n": every standard-error line, and the
  // log lines that "--progress" sends to standard output among its display
  // while it runs (their date written "2006-01-02 15:04:05").
  std::string log;
  // Each line is cut to the first 64 KiB (`kMaxHandedLineBytes`), and of
  // `stdout`, `stderr` and `log` only the end is kept once they outgrow
  // their bound (a few MiB; the display's 256 KiB): the summing-up stands
  // there.
};

// What a run keeps of rclone's log and errors: their end, where the
// summing-up stands. It goes far past a real folder copy's error lines
// (about 200 bytes a file) before anything is lost.
inline constexpr std::size_t kKeptRcloneLogBytes = 4 * 1024 * 1024;

// The limits every rclone child runs under.
struct RcloneTimeLimits {
  std::chrono::milliseconds query{60'000};  // a query or configuration run, in all
  std::chrono::seconds connect{30};         // a transfer's "--contimeout"
  std::chrono::seconds idle{60};            // a transfer's "--timeout"
  // A transfer's or deletion's time without progress (longer under a
  // bandwidth limit that slows the byte count's steps, rclone/progress.h).
  // It outlasts rclone's own tries against a server that stops answering
  // (three of 60 s), so those end such a run first, with rclone's words.
  std::chrono::milliseconds stall{300'000};
};
// The program's limits; VELTRIMAK_STALL_LIMIT_SECS (a whole number of
// seconds, a setting for tests) stands for the stall limit.
RcloneTimeLimits rclone_time_limits();

// "rclone no terminó en {} s (timeout) y se detuvo": the failure of a run
// its time limit ended, inside the caller's own words.
std::string rclone_timeout_text(std::chrono::milliseconds limit);

// "rclone no avanzó en {} s (timeout) y se detuvo": the error summary of a
// run its stall limit ended, which the advice reads as a connection problem.
std::string rclone_stall_text(std::chrono::milliseconds limit);

// Runs rclone with `args` followed by "--config" and the run's path,
// "--stats" "1s", "--progress", "--log-level" "INFO", the stall limits
// "--contimeout" "30s", "--timeout" "60s", "--retries" "1",
// "--low-level-retries" "3" and, when `bandwidth_limit` is not empty,
// "--bwlimit" `bandwidth_limit`. The run's password, when present (even
// empty), becomes RCLONE_CONFIG_PASS. With `time_limit` (a run that is no
// transfer) the child is ended after that long and the call fails with
// `rclone_timeout_text`; without it, a child whose statistics stand still
// for the stall limit is ended and its record fails with
// `rclone_stall_text` as its summary. A non-zero exit is a record with
// `success` false; the error is only for a child that cannot be started,
// awaited or finish in its time.
Result<RcloneOutput> run_rclone(const RcloneRun& run, const std::vector<std::string>& args,
                                const std::string& bandwidth_limit,
                                std::optional<std::chrono::milliseconds> time_limit = std::nullopt);

struct DirectOutput {
  std::int32_t exit_code = -1;
  std::string stdout;  // decoded as UTF-8, invalid bytes replaced by U+FFFD
  std::string stderr;  // likewise
  bool timed_out = false;  // ended by the query limit (only from `run_rclone_query`)
  bool success() const { return exit_code == 0 && !timed_out; }
};

// A direct call: exactly `args` (the caller includes "--config" and the
// run's path when it needs them), RCLONE_CONFIG_PASS from the run's password
// when present. `input`, when given, is what the child reads on standard input
// (else it reads /dev/null). The child is ended after the query limit. The
// error is the operating system's text for a child that could not be started
// or awaited, or `rclone_timeout_text` for one that ran out of time; callers
// put their own words around it.
Result<DirectOutput> run_rclone_direct(const RcloneRun& run, const std::vector<std::string>& args,
                                       std::optional<std::string> input = std::nullopt);

// `run_rclone_direct` for callers that treat a run out of time apart: such a
// run is a record with `timed_out` set.
Result<DirectOutput> run_rclone_query(const RcloneRun& run, const std::vector<std::string>& args,
                                      std::optional<std::string> input = std::nullopt);

// The program a run starts: its own, unless a test has pointed the driver
// elsewhere (rclone/testing.h).
std::filesystem::path rclone_program(const RcloneRun& run);

}  // namespace vk
