#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <map>
#include <optional>
#include <random>

#include "commands/account_commands.h"
#include "commands/account_internal.h"
#include "commands/app_state.h"
#include "crypto/crypto.h"
#include "lib/logging.h"
#include "lib/text.h"
#include "quilm/tokens.h"
#include "rclone/accounts.h"
#include "rclone/arguments.h"
#include "rclone/config_commands.h"
#include "rclone/errors.h"
#include "rclone/process.h"
#include "rclone/runner.h"
#include "storage/accessors.h"

namespace vk {

namespace {

constexpr const char* kTarget = "zadurivud_ivo::commands";
constexpr const char* kRcloneTarget = "zadurivud_ivo::rclone";

std::atomic<std::int64_t> g_limit_ms_for_testing{0};

std::chrono::milliseconds creation_time_limit() {
  const std::int64_t ms = g_limit_ms_for_testing.load();
  if (ms > 0) return std::chrono::milliseconds(ms);
  return kAccountCreationTimeLimit;
}

// Eight lower-case hex digits: the first group of a random (version 4) UUID.
std::string short_random_id() {
  std::vector<std::uint8_t> bytes = random_bytes(4);
  if (bytes.size() != 4) {
    std::random_device device;
    bytes.clear();
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(device()));
  }
  return fmt::format("{:02x}{:02x}{:02x}{:02x}", bytes[0], bytes[1], bytes[2], bytes[3]);
}

bool is_drive_path(std::string_view provider) {
  std::string lower(provider);
  std::ranges::transform(lower, lower.begin(),
                         [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  return lower == "drive" || lower == "google";
}

Result<void> create_drive_remote(const RcloneContext& rclone, const std::string& name,
                                 const std::optional<Json>& tokens) {
  if (!tokens) return fail(std::string(drive_scope_hint()));
  auto record = parse_token_payload(*tokens);
  if (!record) return fail(record.error());
  log_info(kTarget, "Creando remote Google Drive con tokens proporcionados (scope drive completo)");
  return create_drive_remote_with_tokens(rclone, name, record->access_token, record->refresh_token);
}

// The argument vector of rclone's account creation. Every setting is checked
// before anything runs (not even the obscuring of a password) and every
// setting is one "key=value" argument, which starts with the key and so
// can never be read as an option. Only "pass" is a setting rclone keeps
// obscured; others (such as S3's "secret_access_key") are stored as given.
Result<std::vector<std::string>> creation_args(const RcloneContext& rclone, const std::string& name,
                                               std::string_view type,
                                               std::map<std::string, std::string> config) {
  if (auto ok = check_remote_name(name); !ok) return fail(ok.error());
  for (const auto& [key, value] : config) {
    if (auto ok = check_config_setting(key, value); !ok) return fail(ok.error());
    if (auto ok = check_config_key(key); !ok) return fail(ok.error());
  }
  if (auto pass = config.find("pass"); pass != config.end() && !pass->second.empty()) {
    if (auto obscured = rclone_obscure(rclone, pass->second)) pass->second = *obscured;
  }
  std::vector<std::string> args{"config", "create", name, std::string(type), "--config",
                                rclone.config_path};
  for (const auto& [key, value] : config) {
    if (!value.empty()) args.push_back(key + "=" + value);
  }
  return args;
}

// The lines of a failed creation that say why: rclone's log lines at
// NOTICE, INFO or DEBUG (the "Config file … not found - using defaults" of
// the first account among them) and its usage text say nothing of it.
std::string creation_error_lines(std::string_view stderr) {
  std::string kept, other;
  for (std::string_view line : split_lines(stderr)) {
    const auto add = [&](std::string& to) {
      if (!to.empty()) to.push_back('\n');
      to.append(trim(line));
    };
    if (line.find("ERROR") != std::string_view::npos ||
        line.find("Error") != std::string_view::npos ||
        line.find("Fatal") != std::string_view::npos ||
        line.find("Failed") != std::string_view::npos)
      add(kept);
    else if (line.find(" NOTICE: ") == std::string_view::npos &&
             line.find(" INFO  : ") == std::string_view::npos &&
             line.find(" DEBUG : ") == std::string_view::npos && !trim(line).empty())
      add(other);
  }
  return kept.empty() ? other : kept;
}

// The advice for a failed creation. A provider this rclone was built
// without gets a sentence of its own that names it; any other failure the
// advice of its error lines, the remote's name and the configuration's path
// left out.
std::string creation_advice(std::string_view stderr, std::string_view type,
                            const std::vector<std::string>& names) {
  const std::string lines = creation_error_lines(stderr);
  if (lines.find("couldn't find backend for type") != std::string::npos)
    return fmt::format(
        "El rclone instalado no incluye el proveedor '{}'. Instala una versión de rclone que lo "
        "tenga o elige otro proveedor.",
        type);
  return humanize_rclone_error(lines, names);
}

Result<void> create_with_rclone(const RcloneContext& rclone, const std::string& name,
                                std::string_view type,
                                const std::optional<std::map<std::string, std::string>>& config) {
  auto args =
      creation_args(rclone, name, type, config.value_or(std::map<std::string, std::string>{}));
  if (!args) return fail(args.error());
  const RcloneRun run = rclone.with_password();
  const auto limit = creation_time_limit();
  // The whole process group goes at the limit, so that the sign-in listener
  // rclone opens does not stay behind.
  ProcessRequest request{rclone_program(run).string(), std::move(*args), {}, std::nullopt};
  request.time_limit = limit;
  // What a provider answers can end up in rclone's output: its end is enough.
  request.stdout_kept_bytes = kKeptRcloneLogBytes;
  request.stderr_kept_bytes = kKeptRcloneLogBytes;
  if (run.password) request.env.emplace_back("RCLONE_CONFIG_PASS", *run.password);

  log_info(kRcloneTarget, "Iniciando autorización OAuth2 para '{}' (tipo: {})", name, type);
  auto child = start_process(request);
  if (!child) return fail(fmt::format("Error en la autorización OAuth2: {}", child.error()));
  auto out = wait_process(*child);
  if (out && out->timed_out) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
    std::string text = fmt::format(
        "La autorización de la cuenta no se completó en {} segundos y se canceló. Inténtalo de nuevo.",
        seconds);
    log_error(kRcloneTarget, "Error configurando remote '{}': {}", name, text);
    return fail(text);
  }
  if (!out) return fail(fmt::format("Error en la autorización OAuth2: {}", out.error()));
  if (out->exit_code != 0) {
    std::string advice = creation_advice(utf8_lossy(out->stderr), type, {name, rclone.config_path});
    log_error(kRcloneTarget, "Error configurando remote '{}': {}", name, advice);
    return fail(advice);
  }
  log_info(kRcloneTarget, "Remote '{}' ({}) configurado correctamente", name, type);
  return {};
}

// The text of the refusal when another remote of the same type reaches the
// same account; none when there is no such remote.
std::optional<std::string> duplicate_of(const RcloneContext& rclone, const std::string& name,
                                        std::string_view type, const std::string& email) {
  const auto remotes = list_remotes(rclone).value_or(std::vector<RemoteEntry>{});
  for (const RemoteEntry& other : remotes) {
    if (other.name == name || other.type != type) continue;
    if (get_account_email(rclone, other.name) == email)
      return fmt::format("Esta cuenta ({}) ya está conectada. No se permiten duplicados.", email);
  }
  return std::nullopt;
}

void join_first_pool(Database& db, const std::string& name) {
  auto pools = list_jbods(db);
  if (!pools || pools->empty()) return;
  const std::string& pool = pools->front().id;
  std::int64_t order = 0;
  if (auto members = get_jbod_members(db, pool); members && !members->empty())
    order = std::int64_t{std::ranges::max(*members, {}, &JbodMemberRow::fill_order).fill_order} + 1;
  (void)set_pool_member(db, pool, name, order);
  log_info(kTarget, "Cuenta '{}' auto-asignada a JBOD '{}'", name, pool);
}

}  // namespace

void set_account_creation_time_limit_for_testing(std::chrono::milliseconds limit) {
  g_limit_ms_for_testing.store(limit.count());
}

Answer add_cloud_account(const CallContext& c) {
  // Asked first: a missing state must not leave a remote created behind it.
  auto state = c.require<AppState>();
  auto provider = c.arg<std::string>("provider");
  if (!provider) return fail(provider.error());
  auto config = c.arg<std::optional<std::map<std::string, std::string>>>("config");
  if (!config) return fail(config.error());
  auto tokens = c.arg<std::optional<Json>>("tokens");
  if (!tokens) return fail(tokens.error());

  log_info(kTarget, "Añadiendo cuenta cloud: {}", *provider);
  const std::string type(supported_remote_types(*provider));
  const std::string name = *provider + "_" + short_random_id();
  const RcloneContext rclone = state->rclone.for_one_command();
  const bool drive = is_drive_path(*provider);
  auto created = drive ? create_drive_remote(rclone, name, *tokens)
                       : create_with_rclone(rclone, name, type, *config);
  if (!created) return fail(created.error());
  // An account made from settings the user typed (a form: FTP, SMB, S3) has
  // reached no server yet; a sign-in in the browser has. One bounded query
  // tells: an account that does not answer is kept, and the answer says so.
  std::optional<std::string> unanswered;
  if (!drive && *config) {
    if (auto reached = probe_remote(rclone, name); !reached) {
      log_warn(kTarget, "La cuenta '{}' se guardó pero no responde: {}", name, reached.error());
      unanswered = reached.error();
    }
  }

  const std::optional<std::string> email = get_account_email(rclone, name);
  if (email) {
    if (auto duplicate = duplicate_of(rclone, name, type, *email)) {
      (void)delete_remote(rclone, name);
      log_warn(kTarget, "Duplicado detectado: {}", *duplicate);
      return fail(*duplicate);
    }
  }
  log_info(kTarget, "Cuenta cloud añadida remote={} account={}", name, email.value_or(name));

  with_db(*state->db, [&](Database& db) { join_first_pool(db, name); });
  with_db(*state->db, [](Database& db) { trigger_config_backup(db); });
  if (!unanswered) return answer_null();
  return Json{{"remote_name", name}, {"answers", false}, {"advice", *unanswered}}.dump(
      -1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace vk
