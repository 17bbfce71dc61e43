/*
 * Runs rclone's configuration commands and turns their output into values or error texts, and
 * reads tokens and settings back out of a parsed configuration. The commands tell apart a run that
 * gave no result from one that rclone ended without success. A dump from config_dump is what
 * extract_token_json and setting_text search, and the text extract_token_json returns can go on to
 * extract_token_field. No state is kept between calls.
 */
#include "rclone/config_commands.h"

#include <time.h>

#include <array>
#include <utility>

#include "lib/logging.h"
#include "lib/text.h"
#include "rclone/arguments.h"
#include "rclone/drive_oauth.h"
#include "rclone/runner.h"

namespace vk {
namespace {

constexpr std::string_view kTarget = "zadurivud_ivo::rclone";

// Gives the text as a JSON string literal, surrounding quotes included. The replace handler turns
// invalid UTF-8 into U+FFFD, where the default one would throw.
std::string json_string(std::string_view text) {
  return Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace);
}

// One hour after `now`, in whole seconds: 23:30 UTC gives 00:30 of the next day. The literal "Z"
// in the format holds only because gmtime_r breaks the time down in UTC; local time here would
// shift the expiry by the zone's offset.
std::string utc_expiry(std::chrono::system_clock::time_point now) {
  std::time_t when = std::chrono::system_clock::to_time_t(now + std::chrono::hours(1));
  std::tm utc{};
  gmtime_r(&when, &utc);
  std::array<char, 32> text{};
  std::size_t n = std::strftime(text.data(), text.size(), "%Y-%m-%dT%H:%M:%SZ", &utc);
  return std::string(text.data(), n);
}

}  // namespace

Result<RcloneConfigDump> config_dump(const RcloneContext& rclone) {
  const RcloneRun run = rclone.with_password();
  auto out = run_rclone_direct(run, {"config", "dump", "--config", run.config_path});
  if (!out) return fail("Error ejecutando rclone config dump: " + out.error());
  if (!out->success()) return fail("Error en config dump: " + out->stderr);
  auto dump = parse_rclone_config_dump(out->stdout);
  if (!dump) return fail("Error parseando config dump: " + dump.error());
  return dump;
}

Result<std::string> rclone_obscure(const RcloneContext& rclone, const std::string& value) {
  // The value travels as one line of input, so "a" and "b" split by a line break would be obscured
  // as "a" alone. Refusing it keeps a password from being shortened unnoticed.
  if (value.find_first_of("\r\n") != std::string::npos)
    return fail("El valor a ofuscar no puede contener saltos de línea");
  // "-" makes rclone read the value as one line of standard input.
  const RcloneRun run = rclone.with_password();
  auto out = run_rclone_direct(run, {"obscure", "-", "--config", run.config_path}, value + "\n");
  if (!out) return fail("Error en rclone obscure: " + out.error());
  if (!out->success()) return fail(out->stderr);
  // rclone ends its answer with a line break, which must not become part of the stored value.
  return std::string(trim(out->stdout));
}

Result<void> delete_remote(const RcloneContext& rclone, const std::string& remote_name) {
  // The name becomes an argument of its own below, so a name such as "-x" has to be stopped before
  // the run.
  if (auto ok = check_remote_name(remote_name); !ok) return fail(ok.error());
  auto run = run_rclone(rclone.with_password(), {"config", "delete", remote_name}, "",
                        rclone_time_limits().query);
  if (!run) return fail(run.error());
  // A failed run without a summary still returns an error, with empty text; callers must test the
  // result and not the message.
  if (!run->success) return fail(run->error_summary.value_or(""));
  log_info(kTarget, "Remote '{}' eliminado correctamente", remote_name);
  return {};
}

// The template puts no quotes around the placeholders because json_string brings them, so a quote
// or backslash inside a token stays escaped within its string. The doubled braces are fmt's way to
// write a single one.
std::string drive_token_text(std::string_view access_token, std::string_view refresh_token,
                             std::chrono::system_clock::time_point now) {
  return fmt::format(R"({{"access_token":{},"refresh_token":{},"expiry":{}}})",
                     json_string(access_token), json_string(refresh_token),
                     json_string(utc_expiry(now)));
}

Result<void> create_drive_remote_with_tokens(const RcloneContext& rclone,
                                             const std::string& remote_name,
                                             const std::string& access_token,
                                             const std::string& refresh_token) {
  auto client = drive_oauth_client();
  if (!client) return fail("Error creando remote: " + client.error());
  // One clock reading serves both the logged expiry and the one inside the token text, so the two
  // agree even if a second passes in between.
  const auto now = std::chrono::system_clock::now();
  const std::string expiry = utc_expiry(now);
  // The token text starts with "{", so config_create_args passes it as a separate argument after
  // "token". A refused name or setting ends the call before rclone is started.
  auto args = config_create_args(remote_name, "drive",
                                 {{"client_id", client->client_id},
                                  {"client_secret", client->client_secret},
                                  {"token", drive_token_text(access_token, refresh_token, now)}});
  if (!args) return fail("Error creando remote: " + args.error());
  // These options are added after the checked arguments, since config_create_args leaves them to
  // its caller. With "--non-interactive" rclone does not wait for answers to configuration
  // questions, which nobody could give to this child.
  args->insert(args->end(), {"--config", rclone.config_path, "--non-interactive"});

  log_info(kTarget, "Creando remote Google Drive '{}' con tokens Quilm (expira: {})", remote_name,
           expiry);
  auto out = run_rclone_direct(rclone.with_password(), *args);
  if (!out) return fail("Error creando remote: " + out.error());
  if (!out->success()) return fail("Error creando remote: " + out->stderr);
  log_info(kTarget, "Remote '{}' creado correctamente con tokens Quilm", remote_name);
  return {};
}

// Needs no password, because "version" does not depend on the configuration's contents. The result
// is the first line of the output, or a fixed text when rclone succeeded but printed nothing.
Result<std::string> check_rclone(const RcloneContext& rclone) {
  const RcloneRun run = rclone.without_password();
  auto out = run_rclone_direct(run, {"version"});
  if (!out) return fail("Error ejecutando rclone: " + out.error());
  if (!out->success()) {
    std::string text = fmt::format("Rclone no disponible en '{}'.", rclone_program(run).string());
    log_error(kTarget, "{}", text);
    return fail(text);
  }
  std::string version = "rclone (unknown version)";
  if (!out->stdout.empty()) {
    // Without a line break, find gives npos and substr takes the whole output.
    std::string_view first = std::string_view(out->stdout).substr(0, out->stdout.find('\n'));
    // A '\r' is dropped only as part of a line ending: "v1\r\n" leaves "v1\r", 3 characters of 4,
    // and becomes "v1". When the line is the whole output, no '\n' followed and the text stays as
    // it is.
    if (first.ends_with('\r') && first.size() < out->stdout.size()) first.remove_suffix(1);
    version = std::string(first);
  }
  log_info(kTarget, "Rclone detectado: {}", version);
  return version;
}

// Matches the exact text, case included: "gdrive" gives "drive", while "Drive" or an empty text
// falls through to "local". The views point to string literals, so they stay valid after the call.
std::string_view supported_remote_types(std::string_view provider) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 12> kTypes = {{
      {"drive", "drive"},
      {"gdrive", "drive"},
      {"onedrive", "onedrive"},
      {"dropbox", "dropbox"},
      {"s3", "s3"},
      {"ftp", "ftp"},
      {"sftp", "sftp"},
      {"smb", "smb"},
      {"webdav", "webdav"},
      {"mega", "mega"},
      {"pcloud", "pcloud"},
      {"box", "box"},
  }};
  for (const auto& [text, type] : kTypes)
    if (text == provider) return type;
  return "local";
}

std::string_view drive_scope_hint() {
  return "Para Google Drive, llama primero a authorize_google_drive() para obtener tokens con "
         "scope completo";
}

Result<QuilmTokens> parse_token_payload(const Json& value) {
  auto tokens = quilm_tokens_from_value(value);
  if (!tokens) return fail("Formato de tokens inválido: " + tokens.error());
  return tokens;
}

// A token held as a string is returned unchanged; a value of another JSON type is written out as
// JSON text, so a null gives "null", in which extract_token_field then finds nothing. None means
// that the remote or its "token" setting is absent.
std::optional<std::string> extract_token_json(const RcloneConfigDump& dump,
                                              std::string_view remote_name) {
  auto remote = dump.find(std::string(remote_name));
  if (remote == dump.end()) return std::nullopt;
  auto token = remote->second.find("token");
  if (token == remote->second.end()) return std::nullopt;
  if (token->second.is_string()) return token->second.get<std::string>();
  return token->second.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::optional<std::string> extract_token_field(std::string_view token_text,
                                               std::string_view token_field_name) {
  // Parsing with exceptions off yields a discarded value for broken text, which is not an object
  // and so ends as none on the next line.
  const Json token = Json::parse(token_text, nullptr, false);
  if (!token.is_object()) return std::nullopt;
  auto member = token.find(std::string(token_field_name));
  // A member of another type, such as a number, counts as absent, but an empty string is returned
  // as a value; callers that need a usable token must test for that too.
  if (member == token.end() || !member->is_string()) return std::nullopt;
  return member->get<std::string>();
}

// Unlike extract_token_json, a setting that is not a string gives none here instead of its JSON
// text.
std::optional<std::string> setting_text(const RcloneConfigDump& dump, std::string_view remote_name,
                                        std::string_view setting) {
  auto remote = dump.find(std::string(remote_name));
  if (remote == dump.end()) return std::nullopt;
  auto value = remote->second.find(std::string(setting));
  if (value == remote->second.end() || !value->second.is_string()) return std::nullopt;
  return value->second.get<std::string>();
}

}  // namespace vk
