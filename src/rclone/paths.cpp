#include "rclone/paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <system_error>

#include "crypto/crypto.h"
#include "lib/logging.h"
#include "rclone/text.h"

namespace vk {
namespace {

constexpr std::string_view kSecurityTarget = "zadurivud_ivo::rclone::security";

std::optional<std::string> utf8_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

std::string os_error(int err) { return std::system_category().message(err); }

// The whole file, or the error text of the failing call.
Result<std::string> read_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(os_error(errno));
  std::string content;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return fail(os_error(err));
    }
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return content;
}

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
  return decrypt_value(rclone_text::trim(*content));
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

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Writes `content` to `path` through a private temporary file in the same
// folder and a rename, so a reader sees either no file or the whole key.
Result<void> write_file_atomically(const std::filesystem::path& path, std::string_view content) {
  std::string temp = (path.parent_path() / (path.filename().string() + ".XXXXXX")).string();
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) return fail(os_error(errno));
  bool ok = write_all(fd, content) && ::fsync(fd) == 0;
  int err = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (ok && ::rename(temp.c_str(), path.c_str()) != 0) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    ::unlink(temp.c_str());
    return fail(os_error(err));
  }
  int dir = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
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
  if (auto written = write_file_atomically(path, *stored); !written)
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

std::filesystem::path get_data_dir() {
  std::filesystem::path base;
  if (auto appdata = utf8_env("APPDATA")) {
    base = *appdata;
  } else if (auto home = utf8_env("HOME")) {
    base = std::filesystem::path(*home) / ".config";
  } else {
    base = ".";
  }
  return base / "Veltrimak";
}

Result<void> ensure_data_dirs() {
  const std::filesystem::path data_dir = get_data_dir();
  for (const char* sub : {"", "inbox", ".durazazoz_ivaverev", "models", "i18n"}) {
    std::error_code ec;
    std::filesystem::create_directories(*sub ? data_dir / sub : data_dir, ec);
    if (ec) return fail(ec.message());
  }
  log_info(kSecurityTarget, "Directorios de datos verificados en {}", data_dir.string());
  return {};
}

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
