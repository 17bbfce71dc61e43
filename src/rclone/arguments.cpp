/*
 * Turns outside values into argument text for rclone, or refuses them with a Spanish error. The
 * checks look at one value at a time, while remote_spec and config_create_args call them first and
 * hand back a result only once they pass. Nothing here starts a child process or keeps state
 * between calls.
 */
#include "rclone/arguments.h"

#include <fmt/format.h>

#include "lib/logging.h"

namespace vk {
namespace {

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool is_key_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; }

// A control character (C0, DEL, or C1 as UTF-8) is what the log's escaping
// writes differently.
bool has_control(std::string_view text) { return escape_control_chars(text) != text; }

}  // namespace

Result<void> check_remote_name(std::string_view name) {
  // The empty test must come first, because name[0] is read right after it. The first character
  // has a narrower set than the rest: "a.b" passes, ".ab" and "-ab" do not.
  bool ok = !name.empty() && (is_ascii_alnum(name[0]) || name[0] == '_');
  for (char c : name) {
    if (!ok) break;
    ok = is_ascii_alnum(c) || c == '_' || c == '.' || c == '@' || c == '+' || c == ' ' || c == '-';
  }
  if (!ok)
    return fail(fmt::format(
        "Nombre de remote no válido: '{}'. Usa letras, números, espacios y los signos _ . @ + - "
        "(sin empezar por '-')",
        name));
  return {};
}

Result<std::string> remote_spec(std::string_view remote_name, std::string_view path) {
  if (auto ok = check_remote_name(remote_name); !ok) return fail(ok.error());
  return fmt::format("{}:{}", remote_name, path);
}

Result<void> check_config_key(std::string_view key) {
  bool ok = !key.empty();
  for (char c : key) ok = ok && is_key_char(c);
  if (!ok)
    return fail(fmt::format(
        "Clave de configuración no válida: '{}'. Solo se admiten minúsculas, números y '_'", key));
  return {};
}

Result<void> check_config_setting(std::string_view key, std::string_view value) {
  if (key == "type" || has_control(key) || has_control(value))
    return fail(fmt::format("Valor de configuración no válido: '{}'", escape_control_chars(key)));
  return {};
}

Result<std::vector<std::string>> config_create_args(
    std::string_view remote_name, std::string_view type,
    const std::vector<std::pair<std::string, std::string>>& settings) {
  if (auto ok = check_remote_name(remote_name); !ok) return fail(ok.error());
  if (auto ok = check_config_key(type); !ok) return fail(ok.error());
  std::vector<std::string> args{"config", "create", std::string(remote_name), std::string(type)};
  for (const auto& [key, value] : settings) {
    // Runs before the key check for two reasons: "type" consists of valid key characters, so only
    // this check refuses it, and a key with control characters is reported here escaped, before
    // the other error could quote it raw.
    if (auto ok = check_config_setting(key, value); !ok) return fail(ok.error());
    if (auto ok = check_config_key(key); !ok) return fail(ok.error());
  }
  for (const auto& [key, value] : settings) {
    // Key "pass" with value "-x" gives the single argument "pass=-x"; with "x" or an empty value
    // it gives two, the key and then the value.
    if (value.starts_with('-')) {
      args.push_back(key + "=" + value);
    } else {
      args.push_back(key);
      args.push_back(value);
    }
  }
  return args;
}

Result<std::string> local_path_arg(std::string_view path) {
  if (!path.starts_with('/'))
    return fail(fmt::format("Ruta local no válida (debe ser absoluta): '{}'", path));
  return std::string(path);
}

}  // namespace vk
