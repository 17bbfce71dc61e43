/*
 * Finds the email of the account behind a remote by asking its provider. The lookup queries the
 * remote's space first, then reads the configuration, takes the type and access token from it and
 * sends a bearer request to Google Drive, Microsoft Graph or Dropbox. A step that fails ends the
 * lookup with no value, so callers cannot tell an unreachable provider from an account without an
 * email; the difference shows at most in the log.
 */
#include "lib/logging.h"
#include "network/http_client.h"
#include "network/reply_limits.h"
#include "rclone/accounts.h"
#include "rclone/config_commands.h"

namespace vk {
namespace {

constexpr std::string_view kTarget = "zadurivud_ivo::rclone";

HttpRequest bearer_request(HttpMethod method, std::string url, const std::string& access_token) {
  HttpRequest request;
  request.method = method;
  request.url = std::move(url);
  add_bearer(request, access_token);
  return request;
}

// The reply whatever its status; the error is the client's text. A provider
// that never answers must not hold a worker for good.
Result<HttpReply> send_lookup(const HttpRequest& request) {
  HttpOptions options = http_waits(std::chrono::seconds(30), std::chrono::seconds(120));
  // The body is capped as well as the time, so an oversized reply cannot fill memory.
  options.max_body_bytes = kAccountReplyMaxBytes;
  return http_send_text(request, options);
}

// The text at `path` inside a JSON body; none for a body that is not JSON
// or a member that is missing or not a string.
std::optional<std::string> text_at(const Json& body, std::initializer_list<const char*> path) {
  // The pointer steps down one member per key without copying the JSON. With {"user",
  // "emailAddress"}, a body whose "user" is null passes the first key and stops at the second,
  // because null is not an object.
  const Json* node = &body;
  for (const char* key : path) {
    if (!node->is_object()) return std::nullopt;
    auto it = node->find(key);
    if (it == node->end()) return std::nullopt;
    node = &*it;
  }
  if (!node->is_string()) return std::nullopt;
  return node->get<std::string>();
}

// Graph and Dropbox: any failure is just "not known".
std::optional<Json> json_reply(const HttpRequest& request) {
  auto reply = send_lookup(request);
  // The transport error and the status are both dropped here; for these providers the log holds
  // only the closing warning of get_account_email.
  if (!reply || !reply->ok()) return std::nullopt;
  auto body = read_record_text<Json>(reply->body);
  if (!body) return std::nullopt;
  return std::move(*body);
}

std::optional<std::string> query_graph_email(const std::string& access_token) {
  auto body = json_reply(
      bearer_request(HttpMethod::Get, join_url(graph_api_url(), "/v1.0/me"), access_token));
  if (!body) return std::nullopt;
  // Graph sends a null "mail" for accounts without a mailbox; text_at gives none for it, and the
  // sign-in name is used instead.
  if (auto mail = text_at(*body, {"mail"})) return mail;
  return text_at(*body, {"userPrincipalName"});
}

std::optional<std::string> query_dropbox_email(const std::string& access_token) {
  HttpRequest request = bearer_request(
      HttpMethod::Post, join_url(dropbox_api_url(), "/2/users/get_current_account"), access_token);
  request.content_type = "application/json";
  // This Dropbox call takes no arguments, which its JSON interface expects as the literal null
  // rather than an empty body.
  request.body = "null";
  auto body = json_reply(request);
  if (!body) return std::nullopt;
  return text_at(*body, {"email"});
}

}  // namespace

std::string drive_api_url() {
  return service_url("VELTRIMAK_DRIVE_API_URL", "https://www.googleapis.com");
}
std::string graph_api_url() {
  return service_url("VELTRIMAK_GRAPH_API_URL", "https://graph.microsoft.com");
}
std::string dropbox_api_url() {
  return service_url("VELTRIMAK_DROPBOX_API_URL", "https://api.dropboxapi.com");
}

// Unlike the Graph and Dropbox queries, this one logs the transport error, the status and an
// unreadable body separately. A readable body without the address is logged as information and
// gives none.
std::optional<std::string> query_drive_email(const std::string& access_token) {
  // Drive's "about" requires the fields parameter; "user" limits the reply to the part read below.
  auto reply = send_lookup(bearer_request(
      HttpMethod::Get, join_url(drive_api_url(), "/drive/v3/about?fields=user"), access_token));
  if (!reply) {
    log_warn(kTarget, "Error consultando Google Drive API: {}", reply.error());
    return std::nullopt;
  }
  if (!reply->ok()) {
    log_warn(kTarget, "Google Drive API respondió con status {} {}", reply->status, reply->reason);
    return std::nullopt;
  }
  auto body = read_record_text<Json>(reply->body);
  if (!body) {
    log_warn(kTarget, "Google Drive API: no se pudo parsear JSON");
    return std::nullopt;
  }
  auto email = text_at(*body, {"user", "emailAddress"});
  log_info(kTarget, "Google Drive API: email={}", optional_text(email));
  return email;
}

std::optional<std::string> get_account_email(const RcloneContext& rclone,
                                             const std::string& remote_name) {
  // The space query must come before the configuration is read: a token it renews is then the one
  // found in the dump, where an earlier dump could still hold the expired one.
  log_debug(kTarget, "Refrescando token de '{}' con rclone about...", remote_name);
  (void)get_remote_space(rclone, remote_name);  // only for the token repair it may do

  auto dump = config_dump(rclone);
  if (!dump) {
    log_warn(kTarget, "config_dump falló al buscar email de '{}': {}", remote_name, dump.error());
    return std::nullopt;
  }
  log_debug(kTarget, "config_dump OK: {} remotes encontrados", dump->size());
  // Checked on its own so that the log tells an unknown remote from one that lacks a setting.
  if (!dump->contains(remote_name)) {
    log_warn(kTarget, "Remote '{}' no encontrado en config dump", remote_name);
    return std::nullopt;
  }
  auto type = setting_text(*dump, remote_name, "type");
  if (!type || type->empty()) {
    log_warn(kTarget, "Remote '{}' no tiene 'type' en config", remote_name);
    return std::nullopt;
  }
  // Remotes that do not sign in with OAuth, such as SFTP ones, have no token and end here without
  // a request to any provider.
  auto token = extract_token_json(*dump, remote_name);
  if (!token) {
    log_warn(kTarget, "No se encontró 'token' en config de '{}'", remote_name);
    return std::nullopt;
  }
  // Only the length is logged, since the token itself grants access to the account.
  log_debug(kTarget, "Token extraído de '{}' (len={})", remote_name, token->size());
  auto access_token = extract_token_field(*token, "access_token");
  if (!access_token) {
    log_warn(kTarget, "No se pudo extraer access_token del token de '{}'", remote_name);
    return std::nullopt;
  }
  log_debug(kTarget, "access_token extraído de '{}' (len={})", remote_name, access_token->size());
  log_debug(kTarget, "Consultando API de '{}' para obtener email...", *type);

  // Stays empty for a type not listed below, which then ends in the same warning as a failed
  // query.
  std::optional<std::string> email;
  if (*type == "drive")
    email = query_drive_email(*access_token);
  else if (*type == "onedrive")
    email = query_graph_email(*access_token);
  else if (*type == "dropbox")
    email = query_dropbox_email(*access_token);

  if (email)
    log_info(kTarget, "Email obtenido para '{}': {}", remote_name, *email);
  else
    log_warn(kTarget, "No se pudo obtener email para '{}' (tipo: {})", remote_name, *type);
  return email;
}

}  // namespace vk
