/*
 * Finds how much space a remote has by running `rclone about --json` and parsing its output.
 * ask_about runs the command and sorts failures into timed out, unsupported and folder missing;
 * about_once wraps it and records timeouts in the context's `unanswered`. ask_remote_space
 * consults that record first, so a remote that ran out of time is not asked again, and makes one
 * token refresh and one retry on an authentication error. ask_folder_space repeats the question
 * for parent folders while the folder is reported missing.
 */
#include "crypto/crypto.h"
#include "lib/logging.h"
#include "lib/text.h"
#include "rclone/accounts.h"
#include "rclone/arguments.h"
#include "rclone/errors.h"
#include "rclone/runner.h"

namespace vk {
namespace {

constexpr std::string_view kTarget = "zadurivud_ivo::rclone";

}  // namespace

std::string optional_text(const std::optional<std::uint64_t>& value) {
  return value ? fmt::format("Some({})", *value) : std::string("None");
}

// The text is quoted but not escaped: a"b comes out as Some("a"b").
std::string optional_text(const std::optional<std::string>& value) {
  return value ? fmt::format("Some(\"{}\")", *value) : std::string("None");
}

namespace {

// The returns in ask_about fill this by position, so the order of the members matters; flags left
// out stay false.
struct AboutAnswer {
  Result<RemoteSpaceInfo> info;
  bool timed_out = false;
  bool unsupported = false;     // rclone's own "doesn't support about"
  bool folder_missing = false;  // the folder asked about is not there
};

AboutAnswer ask_about(const RcloneRun& run, const std::string& remote_name,
                      std::string_view folder) {
  auto spec = remote_spec(remote_name, folder);
  if (!spec) return {fail(spec.error())};
  // The log names the folder only when one was asked about.
  const std::string shown = folder.empty() ? remote_name : utf8_lossy(*spec);
  log_debug(kTarget, "Ejecutando rclone about {} --json", shown);
  auto out = run_rclone_query(run, {"about", *spec, "--json", "--config", run.config_path});
  if (!out) return {fail("Error ejecutando rclone about: " + out.error())};
  // Tested before the exit code, so that a timeout gets its own text and the flag that about_once
  // looks for.
  if (out->timed_out)
    return {
        fail("Error ejecutando rclone about: " + rclone_timeout_text(rclone_time_limits().query)),
        true};
  const std::string names[] = {*spec};
  if (out->exit_code != 0)
    return {fail(humanize_rclone_error(out->stderr, names)), false,
            says_about_unsupported(out->stderr, names),
            says_about_folder_missing(out->stderr, names)};
  auto info = parse_remote_space_info(out->stdout);
  if (!info) return {fail("Error parseando JSON de rclone about: " + info.error())};
  log_info(kTarget, "Espacio de '{}': total={} bytes, usado={} bytes", shown,
           optional_text(info->total), optional_text(info->used));
  return {std::move(info)};
}

// One question to the remote; a run out of time is kept for the rest of the
// command.
RemoteSpaceAnswer about_once(const RcloneContext& rclone, const RcloneRun& run,
                             const std::string& remote_name, std::string_view folder) {
  AboutAnswer answer = ask_about(run, remote_name, folder);
  // The error is copied into the record here, before `answer.info` is moved out below.
  if (answer.timed_out && rclone.unanswered)
    rclone.unanswered->note(remote_name, answer.info.error());
  return {std::move(answer.info), answer.unsupported, answer.folder_missing};
}

// The folder `folder` lies in, as the remote's paths go: "a/b" → "a",
// "a" → "", "/a" → "/"; none above the remote's root ("" or "/").
std::optional<std::string> folder_above(std::string_view folder) {
  if (folder.empty() || folder == "/") return std::nullopt;
  const std::size_t slash = folder.rfind('/');
  if (slash == std::string_view::npos) return std::string();
  // Without this case "/a" would give "", losing the leading slash that marks the root "/".
  if (slash == 0) return std::string("/");
  return std::string(folder.substr(0, slash));
}

}  // namespace

// A single plain question: no look at earlier timeouts, no token refresh and no retry.
Result<RemoteSpaceInfo> rclone_about(const RcloneRun& run, const std::string& remote_name) {
  return ask_about(run, remote_name, "").info;
}

RemoteSpaceAnswer ask_remote_space(const RcloneContext& rclone, const std::string& remote_name,
                                   std::string_view folder) {
  if (rclone.unanswered) {
    // This answer carries no flags, so ask_folder_space stops at it instead of climbing.
    if (auto earlier = rclone.unanswered->failure_of(remote_name)) return {fail(*earlier)};
  }
  const RcloneRun run = rclone.with_password();
  RemoteSpaceAnswer first = about_once(rclone, run, remote_name, folder);
  // Other failures, a missing folder among them, go back with their flags; a new token would not
  // change them.
  if (first.space || !is_auth_error(first.space.error())) return first;

  log_warn(kTarget,
           "Error 401 detectado en get_remote_space para '{}', intentando refrescar token...",
           remote_name);
  if (auto repaired = refresh_remote_token(rclone, remote_name); !repaired) {
    log_error(kTarget, "No se pudo refrescar el token para '{}': {}", remote_name,
              repaired.error());
    // The caller gets the original authentication error; the reason the refresh failed goes to the
    // log only.
    return first;
  }
  log_info(kTarget, "Token refrescado exitosamente, reintentando get_remote_space...");
  // The second answer is final, even if it is another authentication error.
  return about_once(rclone, run, remote_name, folder);
}

// With "a/b/c" missing, asks "a/b", then "a", then "". The folder returned beside the answer is
// the one last asked about.
FolderSpaceAnswer ask_folder_space(const RcloneContext& rclone, const std::string& remote_name,
                                   std::string_view folder) {
  // Trailing slashes are dropped because folder_above would turn "a/b/" into "a/b", the same
  // folder again; a lone "/" is kept.
  std::string asked(folder);
  while (asked.size() > 1 && asked.ends_with('/')) asked.pop_back();
  for (;;) {
    RemoteSpaceAnswer answer = ask_remote_space(rclone, remote_name, asked);
    std::optional<std::string> above = folder_above(asked);
    // Each step shortens the path, so the loop ends at the remote's root at the latest.
    if (answer.space || !answer.folder_missing || !above)
      return {std::move(answer), std::move(asked)};
    asked = std::move(*above);
  }
}

Result<RemoteSpaceInfo> get_remote_space(const RcloneContext& rclone,
                                         const std::string& remote_name) {
  return ask_remote_space(rclone, remote_name).space;
}

}  // namespace vk
