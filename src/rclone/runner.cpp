#include "rclone/runner.h"

#include <mutex>

#include "crypto/crypto.h"
#include "lib/logging.h"
#include "lib/text.h"
#include "rclone/errors.h"
#include "rclone/process.h"
#include "rclone/testing.h"
#include "rclone/text.h"

namespace vk {
namespace {

constexpr std::string_view kTarget = "zadurivud_ivo::rclone::process_runner";
constexpr const char* kPasswordVariable = "RCLONE_CONFIG_PASS";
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

// What the runner does with each standard-error line. rclone writes a file's
// name as its bytes, UTF-8 or not: such a line is kept as text with each
// invalid sequence replaced, so that the lines after it (the error of that
// very file among them) are still collected and logged.
struct StderrCollector {
  RcloneOutput& output;

  void operator()(std::string_view raw) {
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
// standard error are; the display itself is left out.
struct StdoutCollector {
  RcloneOutput& output;

  void operator()(std::string_view raw) {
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
  auto& slot = test_overrides();
  std::lock_guard lock(slot.mutex);
  return slot.limits.value_or(RcloneTimeLimits{});
}

std::string rclone_timeout_text(std::chrono::milliseconds limit) {
  return fmt::format("rclone no terminó en {:g} s (timeout) y se detuvo",
                     static_cast<double>(limit.count()) / 1000.0);
}

Result<RcloneOutput> run_rclone(const RcloneRun& run, const std::vector<std::string>& args,
                                const std::string& bandwidth_limit,
                                std::optional<std::chrono::milliseconds> time_limit) {
  const RcloneTimeLimits limits = rclone_time_limits();
  ProcessRequest request{rclone_program(run).string(), args, {}, {}};
  request.time_limit = time_limit;
  request.stdout_kept_bytes = kKeptDisplayBytes;
  request.args.emplace_back("--config");
  request.args.push_back(run.config_path);
  for (const char* option :
       {"--stats", "1s", "--stats-one-line", "--progress", "--log-level", "INFO"})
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
  StderrCollector collector{output};
  StdoutCollector display_log{output};
  auto finished = wait_process(*child, std::ref(collector), std::ref(display_log));
  if (!finished) return fail("Error esperando rclone: " + finished.error());
  if (finished->timed_out) {
    std::string text = rclone_timeout_text(*time_limit);
    log_warn(kTarget, "Error rclone: {}", text);
    return fail(std::move(text));
  }

  output.exit_code = finished->exit_code;
  output.success = finished->exit_code == 0;
  if (!output.success) output.error_summary = extract_rclone_errors(output.stderr);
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
