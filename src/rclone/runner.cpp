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

struct ProgramOverride {
  std::mutex mutex;
  std::filesystem::path program;
};

ProgramOverride& program_override() {
  static ProgramOverride instance;
  return instance;
}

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
    const std::string line = utf8_lossy(raw);
    output.stderr.append(line);
    output.stderr.push_back('\n');
    if (rclone_text::contains(line, "%") || rclone_text::contains(line, "ETA")) {
      output.last_progress = line;
      log_debug(kTarget, "Progreso rclone: {}", line);
    } else if (rclone_text::contains(line, "ERROR") || rclone_text::contains(line, "Failed")) {
      log_warn(kTarget, "Error rclone: {}", line);
    }
  }
};

}  // namespace

void set_rclone_program_for_testing(const std::filesystem::path& program) {
  auto& slot = program_override();
  std::lock_guard lock(slot.mutex);
  slot.program = program;
}

std::filesystem::path rclone_program(const RcloneRun& run) {
  auto& slot = program_override();
  std::lock_guard lock(slot.mutex);
  return slot.program.empty() ? run.program : slot.program;
}

Result<RcloneOutput> run_rclone(const RcloneRun& run, const std::vector<std::string>& args,
                                const std::string& bandwidth_limit) {
  ProcessRequest request{rclone_program(run).string(), args, {}, {}};
  request.args.emplace_back("--config");
  request.args.push_back(run.config_path);
  for (const char* option :
       {"--stats", "1s", "--stats-one-line", "--progress", "--log-level", "INFO"})
    request.args.emplace_back(option);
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
  auto finished = wait_process(*child, std::ref(collector));
  if (!finished) return fail("Error esperando rclone: " + finished.error());

  output.exit_code = finished->exit_code;
  output.success = finished->exit_code == 0;
  if (!output.success) output.error_summary = extract_rclone_errors(output.stderr);
  log_info(kTarget, "rclone finalizado — éxito: {}, código: Some({})", output.success,
           finished->exit_code);
  if (!finished->stdout_read_failed && is_valid_utf8(finished->stdout))
    output.stdout = std::move(finished->stdout);
  return output;
}

Result<DirectOutput> run_rclone_direct(const RcloneRun& run, const std::vector<std::string>& args,
                                       std::optional<std::string> input) {
  ProcessRequest request{rclone_program(run).string(), args, {}, std::move(input)};
  if (run.password) request.env.emplace_back(kPasswordVariable, *run.password);
  auto result = run_process(request);
  if (!result) return fail(result.error());
  return DirectOutput{result->exit_code, utf8_lossy(result->stdout), utf8_lossy(result->stderr)};
}

}  // namespace vk
