/*
 * Works out the program's data folder from the environment and creates it with its subfolders. The
 * folder is computed afresh on each call, with nothing cached, so a changed variable moves the
 * paths returned from then on. Asking for a path creates nothing; that is left to
 * `ensure_data_dirs`.
 */
#include "lib/app_paths.h"

#include <cstdlib>
#include <optional>
#include <string>
#include <system_error>

#include "lib/logging.h"
#include "lib/text.h"

namespace vk {
namespace {

constexpr std::string_view kSecurityTarget = "zadurivud_ivo::rclone::security";
constexpr const char* kInbox = "inbox";
constexpr const char* kModels = "models";
constexpr const char* kI18n = "i18n";

std::optional<std::string> utf8_env(const char* name) {
  const char* value = std::getenv(name);
  // A value that is not UTF-8 counts as unset, so the caller falls through to its next choice.
  if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

}  // namespace

std::filesystem::path get_data_dir() {
  std::filesystem::path base;
  // Without APPDATA, HOME=/home/u gives /home/u/.config/Veltrimak; with neither, the folder is
  // relative to the working directory.
  if (auto appdata = utf8_env("APPDATA")) {
    base = *appdata;
  } else if (auto home = utf8_env("HOME")) {
    base = std::filesystem::path(*home) / ".config";
  } else {
    base = ".";
  }
  return base / "Veltrimak";
}

std::filesystem::path inbox_dir() { return get_data_dir() / kInbox; }
std::filesystem::path models_dir() { return get_data_dir() / kModels; }
std::filesystem::path i18n_dir() { return get_data_dir() / kI18n; }

Result<void> ensure_data_dirs() {
  const std::filesystem::path data_dir = get_data_dir();
  for (const std::filesystem::path& folder :
       {data_dir, data_dir / kInbox, data_dir / ".durazazoz_ivaverev", data_dir / kModels,
        data_dir / kI18n}) {
    std::error_code ec;
    // A folder that already exists is no error, so repeated calls succeed; the first failure ends
    // the loop and leaves the folders made before it.
    std::filesystem::create_directories(folder, ec);
    if (ec) return fail(ec.message());
  }
  log_info(kSecurityTarget, "Directorios de datos verificados en {}", data_dir.string());
  return {};
}

}  // namespace vk
