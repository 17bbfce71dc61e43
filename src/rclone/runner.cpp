#include "rclone/runner.h"

#include <charconv>
#include <cstdlib>
#include <mutex>

#include "crypto/crypto.h"
#include "lib/logging.h"
#include "lib/text.h"
#include "rclone/errors.h"
#include "rclone/process.h"
#include "rclone/progress.h"
#include "rclone/testing.h"
#include "rclone/text.h"

namespace vk {
namespace {

constexpr std::string_view kTarget = "zadurivud_ivo::rclone::process_runner";
constexpr const char* kPasswordVariable = "RCLONE_CONFIG_PASS";
constexpr const char* kStallLimitVariable = "VELTRIMAK_STALL_LIMIT_SECS";
// Of the progress display only its end is of any use.
constexpr std::size_t kKeptDisplayBytes = 256 * 1024;

// What tests have put in place of the program's own choices.
struct TestOverrides {
  std::mutex mutex;
  std::filesystem::path program;
  std::optional<RcloneTimeLimits> limits;
};

TestOverrides& test_overrides() {
  static TestOverrides instance;
  return instance;
}

std::string seconds_text(std::chrono::seconds value) { return fmt::format("{}s", value.count()); }

std::string join_args(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& arg : args) {
    if (!out.empty()) out.push_back(' ');
    out += arg;
  }
  return out;
}

// Whether a run's statistics moved, seen on both of its streams: each move
// lets the run go on for its stall limit from then.
struct ProgressWatch {
  ChildProcess& child;
  std::chrono::milliseconds base_limit;
  const std::string& bandwidth_limit;
  RcloneProgress progress;

  void read(std::string_view line) {
    if (!progress.advanced_by(line)) return;
    child.note_progress();
    if (child.stall_limit)
      child.stall_limit = stall_limit_for(base_limit, progress.byte_step(), bandwidth_limit);
  }
};

// What the runner does with each standard-error line. rclone writes a file's
// name as its bytes, UTF-8 or not: such a line is kept as text with each
// invalid sequence replaced, so that the lines after it (the error of that
// very file among them) are still collected and logged.
struct StderrCollector {
  RcloneOutput& output;
  ProgressWatch& watch;

  void operator()(std::string_view raw) {
    watch.read(raw);
    append_keeping_end(output.log, std::string(raw) + '\n', kKeptRcloneLogBytes);
    const std::string line = utf8_lossy(raw);
    append_keeping_end(output.stderr, line + '\n', kKeptRcloneLogBytes);
    if (rclone_text::contains(line, "%") || rclone_text::contains(line, "ETA")) {
      output.last_progress = line;
      log_debug(kTarget, "Progreso rclone: {}", line);
    } else if (rclone_text::is_error_line(line)) {
      log_warn(kTarget, "Error rclone: {}", line);
    }
  }
};

// While "--progress" shows its display on standard output, rclone writes
// its log lines there too, each on a line of its own between the display's
// updates: they join the run's log, and its errors are logged as those of
// standard error are; the display itself is left out of the log and only
// tells whether the run moves.
struct StdoutCollector {
  RcloneOutput& output;
  ProgressWatch& watch;

  void operator()(std::string_view raw) {
    watch.read(raw);
    if (!rclone_text::after_log_date(raw)) return;
    append_keeping_end(output.log, std::string(raw) + '\n', kKeptRcloneLogBytes);
    const std::string line = utf8_lossy(raw);
    if (rclone_text::is_error_line(line)) log_warn(kTarget, "Error rclone: {}", line);
  }
};

}  // namespace

void set_rclone_program_for_testing(const std::filesystem::path& program) {
  auto& slot = test_overrides();
  std::lock_guard lock(slot.mutex);
  slot.program = program;
}

std::filesystem::path rclone_program(const RcloneRun& run) {
  auto& slot = test_overrides();
  std::lock_guard lock(slot.mutex);
  return slot.program.empty() ? run.program : slot.program;
}

void set_rclone_time_limits_for_testing(std::optional<RcloneTimeLimits> limits) {
  auto& slot = test_overrides();
  std::lock_guard lock(slot.mutex);
  slot.limits = limits;
}

RcloneTimeLimits rclone_time_limits() {
  {
    auto& slot = test_overrides();
    std::lock_guard lock(slot.mutex);
    if (slot.limits) return *slot.limits;
  }
  RcloneTimeLimits limits;
  // A test setting: the program's tests cannot wait the real bound out.
  if (const char* text = std::getenv(kStallLimitVariable)) {
    unsigned seconds = 0;
    const std::string_view value(text);
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), seconds);
    if (error == std::errc() && end == value.data() + value.size() && seconds > 0)
      limits.stall = std::chrono::seconds(seconds);
  }
  return limits;
}

namespace {

std::string seconds_in_text(std::chrono::milliseconds span) {
  return fmt::format("{:g}", static_cast<double>(span.count()) / 1000.0);
}

}  // namespace

std::string rclone_timeout_text(std::chrono::milliseconds limit) {
  return fmt::format("rclone no terminó en {} s (timeout) y se detuvo", seconds_in_text(limit));
}

std::string rclone_stall_text(std::chrono::milliseconds limit) {
  return fmt::format("rclone no avanzó en {} s (timeout) y se detuvo", seconds_in_text(limit));
}

Result<RcloneOutput> run_rclone(const RcloneRun& run, const std::vector<std::string>& args,
                                const std::string& bandwidth_limit,
                                std::optional<std::chrono::milliseconds> time_limit) {
  const RcloneTimeLimits limits = rclone_time_limits();
  ProcessRequest request{rclone_program(run).string(), args, {}, {}};
  request.time_limit = time_limit;
  if (!time_limit) request.stall_limit = limits.stall;
  request.stdout_kept_bytes = kKeptDisplayBytes;
  request.args.emplace_back("--config");
  request.args.push_back(run.config_path);
  // The full statistics: the one-line form counts bytes only, and a run that
  // only checks files, or sends empty ones, would never be seen to move.
  for (const char* option : {"--stats", "1s", "--progress", "--log-level", "INFO"})
    request.args.emplace_back(option);
  // rclone's own limits for a server that stops answering; its whole-run
  // retries would only repeat them, and the queue has its own.
  for (std::string option :
       {std::string("--contimeout"), seconds_text(limits.connect), std::string("--timeout"),
        seconds_text(limits.idle), std::string("--retries"), std::string("1"),
        std::string("--low-level-retries"), std::string("3")})
    request.args.push_back(std::move(option));
  if (!bandwidth_limit.empty()) {
    request.args.emplace_back("--bwlimit");
    request.args.push_back(bandwidth_limit);
  }
  if (run.password) request.env.emplace_back(kPasswordVariable, *run.password);

  log_info(kTarget, "Ejecutando rclone: {} {}", request.program, utf8_lossy(join_args(args)));
  auto child = start_process(request);
  if (!child)
    return fail(fmt::format("No se pudo iniciar rclone ({}): {}", request.program, child.error()));

  RcloneOutput output;
  ProgressWatch watch{*child, limits.stall, bandwidth_limit, {}};
  StderrCollector collector{output, watch};
  StdoutCollector display_log{output, watch};
  auto finished = wait_process(*child, std::ref(collector), std::ref(display_log));
  if (!finished) return fail("Error esperando rclone: " + finished.error());
  if (finished->timed_out && !finished->stalled) {
    std::string text = rclone_timeout_text(*time_limit);
    log_warn(kTarget, "Error rclone: {}", text);
    return fail(std::move(text));
  }

  output.exit_code = finished->exit_code;
  output.success = finished->exit_code == 0 && !finished->stalled;
  if (finished->stalled) {
    // A failed run like any other, so that it is advised, retried and
    // counted as a connection problem: rclone's own lines would say nothing
    // of why it was ended.
    output.error_summary = rclone_stall_text(*child->stall_limit);
    log_warn(kTarget, "Error rclone: {}", *output.error_summary);
  } else if (!output.success) {
    output.error_summary = extract_rclone_errors(output.stderr);
  }
  log_info(kTarget, "rclone finalizado — éxito: {}, código: Some({})", output.success,
           finished->exit_code);
  if (!finished->stdout_read_failed && is_valid_utf8(finished->stdout))
    output.stdout = std::move(finished->stdout);
  return output;
}

namespace {

Result<DirectOutput> run_rclone_within(const RcloneRun& run, const std::vector<std::string>& args,
                                       std::optional<std::string> input,
                                       std::chrono::milliseconds limit) {
  ProcessRequest request{rclone_program(run).string(), args, {}, std::move(input)};
  request.time_limit = limit;
  // Standard output is the answer itself (a listing of a large remote runs
  // to tens of megabytes) and is kept whole; the errors keep their end.
  request.stderr_kept_bytes = kKeptRcloneLogBytes;
  if (run.password) request.env.emplace_back(kPasswordVariable, *run.password);
  auto result = run_process(request);
  if (!result) return fail(result.error());
  return DirectOutput{result->exit_code, utf8_lossy(result->stdout), utf8_lossy(result->stderr),
                      result->timed_out};
}

}  // namespace

Result<DirectOutput> run_rclone_query(const RcloneRun& run, const std::vector<std::string>& args,
                                      std::optional<std::string> input) {
  return run_rclone_within(run, args, std::move(input), rclone_time_limits().query);
}

Result<DirectOutput> run_rclone_direct(const RcloneRun& run, const std::vector<std::string>& args,
                                       std::optional<std::string> input) {
  const auto limit = rclone_time_limits().query;
  auto out = run_rclone_within(run, args, std::move(input), limit);
  if (out && out->timed_out) return fail(rclone_timeout_text(limit));
  return out;
}

}  // namespace vk
