#include "quilm/session_manager.h"

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <optional>

#include <fmt/format.h>

#include "crypto/crypto.h"
#include "lib/system_account.h"
#include "lib/text.h"
#include "lib/time.h"
#include "lib/uuid.h"
#include "quilm/drive.h"

namespace vk {

namespace {

// The variable's value when it is set and valid UTF-8.
std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

// A name the system reports, when it has one that is valid UTF-8.
std::optional<std::string> system_text(std::string value) {
  if (value.empty() || !is_valid_utf8(value)) return std::nullopt;
  return value;
}

}  // namespace

std::string client_display_name() {
  // Linux sets neither COMPUTERNAME nor USERNAME, and HOSTNAME is a shell
  // variable that is rarely exported: without the system's own names every
  // device would carry the same one, and a take-over could not tell them apart.
  std::string host = env_text("COMPUTERNAME")
                         .or_else([] { return env_text("HOSTNAME"); })
                         .or_else([] { return system_text(system_host_name()); })
                         .value_or("Veltrimak-PC");
  std::string user = env_text("USERNAME")
                         .or_else([] { return system_text(system_account().name); })
                         .value_or("User");
  return host + "-" + user;
}

std::string session_timestamp(std::chrono::system_clock::time_point when) {
  return rfc3339_utc_offset(when);
}

Result<std::string> new_session_uuid() {
  auto id = new_uuid_v4();
  if (!id) return fail("No se pudo generar un identificador aleatorio");
  return id;
}

std::string active_session_text(const ActiveSession& session) { return write_pretty(session); }

Result<void> write_active_session(const std::string& access_token, const std::string& device_id,
                                  const std::string& email) {
  auto token = new_session_uuid();
  if (!token) return fail(token.error());
  const ActiveSession session{1,
                              sha256_full_hex(device_id),
                              email,
                              client_display_name(),
                              session_timestamp(std::chrono::system_clock::now()),
                              *token};
  std::string text;
  try {
    text = active_session_text(session);
  } catch (const std::exception& e) {
    return fail(fmt::format("Serialize error: {}", e.what()));
  }
  return upload_appdata_file(access_token, std::string(kActiveSessionFile), text);
}

Result<void> queue_force_logout(const std::string& access_token, const std::string& new_session_token) {
  const std::string name(kCommandQueueFile);
  Json queue = Json{{"commands", Json::array()}};
  auto downloaded = download_appdata_file(access_token, name);
  if (downloaded) {
    // A queue that is not JSON at all (or nested past the readers' limit)
    // cannot be kept; it is replaced below.
    if (auto parsed = read_record_text<Json>(*downloaded)) queue = std::move(*parsed);
  } else if (downloaded.error() != fmt::format("Archivo '{}' no encontrado en appDataFolder", name)) {
    // Writing an empty queue now would drop entries that could not be read.
    return fail(downloaded.error());
  }
  if (!queue.is_object()) return fail("Invalid command_queue structure");
  auto commands = queue.find("commands");
  if (commands == queue.end() || !commands->is_array()) return fail("Invalid command_queue structure");

  auto id = new_session_uuid();
  if (!id) return fail(id.error());
  Json payload = Json::object();
  payload["new_session_token"] = new_session_token;
  payload["reason"] = "new_login_from_other_device";
  payload["timestamp"] = session_timestamp(std::chrono::system_clock::now());
  Json entry = Json::object();
  entry["id"] = "logout_" + *id;
  entry["payload"] = write_compact_value(payload);
  entry["type"] = "force_logout";
  commands->push_back(std::move(entry));

  std::string text;
  try {
    text = write_compact_value(queue);
  } catch (const std::exception& e) {
    return fail(fmt::format("Serialize error: {}", e.what()));
  }
  return upload_appdata_file(access_token, name, text);
}

}  // namespace vk
