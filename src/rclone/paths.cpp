#include "rclone/paths.h"

#include <sys/stat.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <system_error>

#include "crypto/crypto.h"
#include "lib/app_paths.h"
#include "lib/files.h"
#include "lib/logging.h"
#include "lib/text.h"

namespace vk {
namespace {

constexpr std::string_view kSecurityTarget = "zadurivud_ivo::rclone::security";

// The stored password, or nothing when there is no key file yet. Only a
// file that is really absent counts as missing: for any other failure to
// look at it we must not make a new password, because replacing the key of
// an encrypted rclone.conf would lock the user out of it.
std::optional<Result<std::string>> read_stored_password(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    return fail("Error leyendo config_key: " + os_error(errno));
  }
  auto content = read_file(path);
  if (!content) return fail("Error leyendo config_key: " + content.error());
  if (!is_valid_utf8(*content))
    return fail("Error leyendo config_key: el archivo no es texto UTF-8 válido");
  return decrypt_value(trim(*content));
}

std::string hex_lower(const std::vector<std::uint8_t>& bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0x0F]);
  }
  return out;
}

Result<std::string> generate_password(const std::filesystem::path& path) {
  std::vector<std::uint8_t> bytes = random_bytes(16);
  if (bytes.size() != 16)
    return fail("Error guardando config_key: no hay fuente aleatoria disponible");
  std::string password = hex_lower(bytes);

  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return fail("Error creando directorio: " + ec.message());

  auto stored = try_encrypt_value(password);
  if (!stored) return fail("Error guardando config_key: " + stored.error());
  if (auto written = write_file_atomic(path, *stored, 0600); !written)
    return fail("Error guardando config_key: " + written.error());

  log_info(kSecurityTarget, "Contraseña de cifrado generada para rclone.conf");
  return password;
}

// A path's parent as a path-walking user would see it: none for a root or
// an empty path.
std::optional<std::filesystem::path> parent_of(const std::filesystem::path& path) {
  if (!path.has_relative_path()) return std::nullopt;
  return path.parent_path();
}

}  // namespace

std::filesystem::path get_rclone_config_path() { return get_data_dir() / "rclone.conf"; }

std::string get_rclone_config_path_text() { return utf8_lossy(get_rclone_config_path().string()); }

Result<std::string> get_config_password() {
  const std::filesystem::path path = get_data_dir() / ".config_key";
  if (auto stored = read_stored_password(path)) return *stored;

  // Two first calls at once must not both store a password: the second one
  // waits here and then reads what the first one stored.
  static std::mutex generation_mutex;
  std::lock_guard lock(generation_mutex);
  if (auto stored = read_stored_password(path)) return *stored;
  return generate_password(path);
}

std::filesystem::path find_rclone_binary_from(const std::filesystem::path& program_dir) {
  std::filesystem::path base = program_dir;
  if (base.filename() == "debug" || base.filename() == "release") {
    if (auto up = parent_of(base)) {
      if (auto up2 = parent_of(*up)) base = *up2;
    }
  }
  std::filesystem::path candidate = base / "bin" / "rclone";
  std::error_code ec;
  if (std::filesystem::exists(std::filesystem::status(candidate, ec)) && !ec) return candidate;
  return "rclone";
}

std::filesystem::path find_rclone_binary() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  std::filesystem::path dir = ec ? std::filesystem::path() : exe.parent_path();
  return find_rclone_binary_from(dir.empty() ? std::filesystem::path(".") : dir);
}

}  // namespace vk
