#include "commands/maintenance_commands.h"

#include <cctype>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "commands/app_state.h"
#include "lib/app_paths.h"
#include "lib/logging.h"
#include "orchestrator/rule_runner.h"
#include "rclone/process.h"
#include "storage/db.h"
#include "storage/maintenance.h"

namespace vk {

namespace {

constexpr const char* kTarget = "zadurivud_ivo::commands";

Answer hard_reset(const CallContext& c) {
  log_warn(kTarget, "Iniciando Hard Reset...");
  const auto data = get_data_dir();
  std::error_code ec;
  if (std::filesystem::exists(data / "rclone.conf", ec)) {
    std::filesystem::remove(data / "rclone.conf", ec);
    if (ec) log_error(kTarget, "Error eliminando rclone.conf: {}", ec.message());
  }
  auto state = c.get<AppState>();
  return with_db(*state->db, [&](Database& db) -> Answer {
    if (auto wiped = wipe_all_tables(db); !wiped) {
      return fail(fmt::format("Error limpiando DB: {}", wiped.error()));
    }
    if (auto reopened = open_database(data / "veltrimak.db"); !reopened) {
      return fail(fmt::format("Error reinicializando base de datos: {}", reopened.error()));
    }
    // The rules are gone: their watchers and timers go with them.
    if (auto runner = c.get<RuleRunner>()) runner->stop_all();
    log_warn(kTarget, "Hard Reset completado con éxito");
    return answer_null();
  });
}

Answer open_in_browser(const CallContext& c) {
  auto url = c.arg<std::string>("url");
  if (!url) return fail(url.error());
  if (auto opened = open_url_in_browser(*url); !opened) return fail(opened.error());
  return answer_null();
}

}  // namespace

Result<void> check_browser_url(std::string_view url) {
  const auto refuse = [&](std::string_view why) {
    return fail(fmt::format("Dirección no válida para el navegador ({}): {}", why, url));
  };
  std::string lower;
  for (char ch : url.substr(0, 8)) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  std::string_view rest;
  if (lower.starts_with("https://")) {
    rest = url.substr(8);
  } else if (lower.starts_with("http://")) {
    rest = url.substr(7);
  } else {
    return refuse("solo se admiten direcciones http:// o https://");
  }
  if (rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#') {
    return refuse("falta el servidor");
  }
  for (char ch : url) {
    if (static_cast<unsigned char>(ch) <= 0x20 || ch == 0x7f) return refuse("contiene espacios o caracteres de control");
  }
  return {};
}

Result<void> open_url_in_browser(const std::string& url) {
  if (auto checked = check_browser_url(url); !checked) return checked;
  const std::string program = "xdg-open";
  log_info(kTarget, "Abriendo URL en navegador: {} → {}", program, url);
  ProcessRequest request{program, {url}, {}, std::nullopt};
  // Its output was never read, and the browser it starts is the user's.
  request.discard_output = true;
  request.outlives_program = true;
  auto child = start_process(request);
  if (!child) return fail(fmt::format("Error lanzando {}: {}", program, child.error()));
  // The opener is not waited for: dropping it leaves its reaping to a
  // background thread.
  return {};
}

void register_maintenance_commands(CommandTable& table) {
  table.add("hard_reset", RunMode::Async, hard_reset);
  table.add("open_in_browser", RunMode::Sync, open_in_browser);
}

}  // namespace vk
