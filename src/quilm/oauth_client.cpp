/*
 * Supplies the OAuth client's identifier and secret, from two environment variables or from a JSON
 * file beside the executable, and packs that look-up with the token renewal for the rclone driver.
 * oauth_client_config finds the program's folder and hands it to oauth_client_config_from, which
 * tries the environment before read_client_file. Nothing is cached here, so each call sees the
 * settings as they are then.
 */
#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "lib/files.h"
#include "quilm/oauth.h"
#include "rclone/drive_oauth.h"

namespace vk {
namespace {

constexpr const char* kRedirectUri = "http://localhost:19284";
constexpr const char* kFileName = "oauth_client.json";

std::string env_text(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

std::string missing_text() {
  return fmt::format(
      "Falta la configuración del cliente OAuth de Google: define VELTRIMAK_GOOGLE_CLIENT_ID y "
      "VELTRIMAK_GOOGLE_CLIENT_SECRET, o crea {} junto al programa",
      kFileName);
}

// The file's values, never its text: an error must not echo a secret.
Result<OAuthClientConfig> read_client_file(const std::filesystem::path& path) {
  auto text = read_file(path);
  if (!text) return fail(missing_text());
  const auto json = nlohmann::json::parse(*text, nullptr, false);
  auto member = [&](const char* key) -> std::string {
    // Text that is not JSON parses to a discarded value, which is no object, so it ends in the
    // same error as a missing, empty or non-string member.
    if (!json.is_object()) return {};
    auto it = json.find(key);
    return it != json.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  OAuthClientConfig config{member("client_id"), member("client_secret"), kRedirectUri};
  if (config.client_id.empty() || config.client_secret.empty())
    return fail(fmt::format(
        "El archivo {} no es válido: debe ser un objeto JSON con \"client_id\" y "
        "\"client_secret\" no vacíos",
        path.string()));
  return config;
}

}  // namespace

Result<OAuthClientConfig> oauth_client_config_from(const std::filesystem::path& program_dir) {
  std::string id = env_text("VELTRIMAK_GOOGLE_CLIENT_ID");
  std::string secret = env_text("VELTRIMAK_GOOGLE_CLIENT_SECRET");
  // The two count only as a pair: with just the identifier set, both values come from the file, so
  // halves of two clients never mix.
  if (!id.empty() && !secret.empty())
    return OAuthClientConfig{std::move(id), std::move(secret), kRedirectUri};
  if (program_dir.empty()) return fail(missing_text());
  return read_client_file(program_dir / kFileName);
}

Result<OAuthClientConfig> oauth_client_config() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  // An unreadable link gives an empty path, which yields the missing-settings text instead of a
  // look in the working directory.
  return oauth_client_config_from(ec ? std::filesystem::path() : exe.parent_path());
}

DriveOAuth google_drive_oauth() {
  DriveOAuth oauth;
  oauth.client = []() -> Result<DriveOAuthClient> {
    auto client = oauth_client_config();
    if (!client) return fail(client.error());
    return DriveOAuthClient{client->client_id, client->client_secret};
  };
  oauth.refresh = [](const std::string& refresh_token) {
    return refresh_google_tokens(refresh_token);
  };
  return oauth;
}

}  // namespace vk
