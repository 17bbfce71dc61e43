// rclone's configuration, read and changed only through rclone itself: the
// whole configuration as JSON, obscuring a secret, removing a remote,
// creating a Google Drive remote from tokens the program already holds, the
// version probe, and the readers of a remote's OAuth token. Also the three
// small helpers of account creation (provider → type, the Drive hint, the
// tokens argument).
//
// Every call blocks until its rclone child ends, at most the query limit of
// rclone/runner.h; run it on a worker thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "lib/result.h"
#include "rclone/context.h"
#include "records/account_link_records.h"
#include "records/json_conventions.h"
#include "records/rclone_answers.h"

namespace vk {

// "config dump". Errors: "Error ejecutando rclone config dump: {}", "Error en
// config dump: {}" (rclone's standard error), "Error parseando config dump: {}".
Result<RcloneConfigDump> config_dump(const RcloneContext& rclone);

// rclone's obscured form of `value`. The value reaches rclone on standard
// input, never in the argument vector (where any user could read it), so it
// may not hold a line break. Errors: "Error en rclone obscure: {}" (start),
// rclone's standard error as it is (non-zero exit).
Result<std::string> rclone_obscure(const RcloneContext& rclone, const std::string& value);

// "config delete" through the runner; the error is the runner's text or the
// run's error summary.
Result<void> delete_remote(const RcloneContext& rclone, const std::string& remote_name);

// "config create NAME drive client_id … client_secret … token {…}" with the
// account link's OAuth client and a token that expires an hour from now.
// Also rewrites an existing remote of that name. Errors: "Error creando
// remote: {}", or the OAuth client configuration's text.
Result<void> create_drive_remote_with_tokens(const RcloneContext& rclone,
                                             const std::string& remote_name,
                                             const std::string& access_token,
                                             const std::string& refresh_token);

// The compact token text rclone keeps for a Drive remote:
// {"access_token":…,"refresh_token":…,"expiry":"<now + 1 h, UTC>"}.
std::string drive_token_text(std::string_view access_token, std::string_view refresh_token,
                             std::chrono::system_clock::time_point now);

// "rclone version" without the configuration: its first output line, or
// "rclone (unknown version)" for no output. Errors: "Error ejecutando rclone:
// {}" (start), "Rclone no disponible en '{}'." (non-zero exit, also logged).
Result<std::string> check_rclone(const RcloneContext& rclone);

// The rclone type for a provider text of the add-account form; "local" for
// any text it does not know (exact match).
std::string_view supported_remote_types(std::string_view provider);

std::string_view drive_scope_hint();

// The `tokens` argument of account creation; "Formato de tokens inválido: {}".
Result<QuilmTokens> parse_token_payload(const Json& value);

// The remote's "token" setting: a string as its content, any other value as
// compact JSON; none when the remote or the setting is absent.
std::optional<std::string> extract_token_json(const RcloneConfigDump& dump,
                                              std::string_view remote_name);

// A string member of a token text; none when the text is not a JSON object
// or the member is absent or not a string.
std::optional<std::string> extract_token_field(std::string_view token_text,
                                               std::string_view token_field_name);

// A setting of a remote when it is a JSON string.
std::optional<std::string> setting_text(const RcloneConfigDump& dump, std::string_view remote_name,
                                        std::string_view setting);

}  // namespace vk
