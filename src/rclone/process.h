// Running a child program and collecting what it writes. Arguments go to the
// program one by one (no shell ever sees them), standard input is /dev/null
// or a pipe fed with the caller's bytes, standard output and standard error
// are pipes read at the same time so the child can never stall on a full
// pipe. Every child leads a process group of its own, which
// `end_running_children` (and the exit of this program) ends, and so do a
// request's time and stall limits. Knows nothing of rclone.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/result.h"

namespace vk {

struct ProcessRequest {
  std::string program;            // a path, or a bare name looked up in PATH
  std::vector<std::string> args;  // the arguments after the program name
  // Set in the child on top of the inherited environment (replacing a
  // variable of the same name).
  std::vector<std::pair<std::string, std::string>> env;
  // When set, standard input is a pipe that receives these bytes and is
  // then closed; otherwise it is /dev/null. Keeps secrets out of the
  // argument vector, which every user of the machine can read.
  std::optional<std::string> input;
  // Standard output and standard error go to /dev/null instead of pipes.
  bool discard_output = false;
  // Not ended with the program: an opener that hands over to a program the
  // user goes on using (the browser).
  bool outlives_program = false;
  // When set, the child's whole process group is ended once it has run this
  // long: SIGTERM, then SIGKILL two seconds later. Two seconds after that the
  // wait gives up on pipes still held open and on a child that has not ended.
  // A limit that reaches past what the clock counts never runs out.
  std::optional<std::chrono::milliseconds> time_limit = std::nullopt;
  // When set, the child is ended the same way once it has gone this long
  // without progress: since it started, or since a line handler last called
  // `ChildProcess::note_progress` (what counts as progress is the caller's).
  std::optional<std::chrono::milliseconds> stall_limit = std::nullopt;
  // When set, only the end of what is collected of standard output (of
  // standard error) is kept: at most twice this many bytes, cut as
  // lib/text.h `append_keeping_end` cuts. What a line handler gets is not
  // touched.
  std::optional<std::size_t> stdout_kept_bytes = std::nullopt;
  std::optional<std::size_t> stderr_kept_bytes = std::nullopt;
};

// A line longer than this reaches a line handler as its first this-many
// bytes; the rest of it is dropped unread by anyone.
inline constexpr std::size_t kMaxHandedLineBytes = 64 * 1024;

// A started child and the read ends of its two output pipes. Dropping it
// without `wait_process` does not kill the child; it is reaped on a
// background thread (lib/owned_thread.h), which shutdown stops.
struct ChildProcess {
  pid_t pid = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
  int stdin_fd = -1;        // write end, while input is left to send
  std::string input;        // bytes not yet written to `stdin_fd`
  // When the request's time limit runs out.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // The request's stall limit (a line handler may change it while the child
  // runs) and when the child last made progress.
  std::optional<std::chrono::milliseconds> stall_limit;
  std::chrono::steady_clock::time_point progressed_at{};
  std::optional<std::size_t> stdout_kept_bytes;  // as the request gave them
  std::optional<std::size_t> stderr_kept_bytes;

  ChildProcess() = default;
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  // The child has made progress: its stall limit counts from now.
  void note_progress() { progressed_at = std::chrono::steady_clock::now(); }
};

struct ProcessOutput {
  // The exit status; a child ended by a signal reports 128 + the signal
  // number, as shells do.
  std::int32_t exit_code = -1;
  std::string stdout;  // raw bytes
  std::string stderr;  // raw bytes; empty when the lines went to a handler
  bool stdout_read_failed = false;
  bool stderr_read_failed = false;
  // Ended by the request's time limit or its stall limit; `exit_code` is
  // then whatever the signal left (-1 when the child could not be seen to
  // end). `stalled` tells the stall limit's end apart.
  bool timed_out = false;
  bool stalled = false;
};

// Gets each standard-error line without its "\n" (and a "\r" just before
// it), cut to `kMaxHandedLineBytes`; a last line without "\n" comes at the
// end of the stream.
using LineHandler = std::function<void(std::string_view line)>;

// Starts the child; the error is the operating system's text.
Result<ChildProcess> start_process(const ProcessRequest& request);

// Reads both pipes to their end, then waits for the child's exit, ending it
// when its time limit or its stall limit runs out. With a handler, standard
// error is handed over line by line instead of collected. With
// `on_stdout_line`, each standard-output line is handed over as well, and
// still collected. The handlers run on the calling thread, so they may touch
// `child` (`note_progress`). The error is the text of a failed wait.
Result<ProcessOutput> wait_process(ChildProcess& child, const LineHandler& on_stderr_line = {},
                                   const LineHandler& on_stdout_line = {});

// Sends `signal_number` to the process group of every child that has not
// been reaped yet, except those that outlive the program. Runs (with SIGTERM)
// by itself when this program exits normally, so no transfer outlives the
// program that started it.
void end_running_children(int signal_number = SIGTERM);

// From now on `start_process` starts nothing ("el programa se está
// cerrando"): the shutdown's first step, so that no job starts a child after
// the running ones were ended.
void refuse_new_children();

// True while some child that ends with the program has not been reaped.
bool children_running();

// `start_process` and `wait_process` in one, for callers that do not need
// to tell a failed start from a failed wait.
Result<ProcessOutput> run_process(const ProcessRequest& request,
                                  const LineHandler& on_stderr_line = {});

}  // namespace vk
