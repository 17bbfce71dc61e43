#include <cctype>

#include <fmt/format.h>

#include "lib/logging.h"
#include "platform/xdg/xdg_desktop.h"
#include "rclone/process.h"

namespace vk {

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
  // A consent page's query carries the sign-in's state and challenge.
  log_info("zadurivud_ivo::commands", "Abriendo URL en navegador: {} → {}", program,
           std::string_view(url).substr(0, url.find('?')));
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

}  // namespace vk
