/*
 * Reads and writes small named files in the account's Drive application-data folder. Drive
 * addresses a file by id, so download and upload both begin with a search by name and put the id
 * found into the URL of a second request. Upload replaces the content of a file that exists and
 * creates it otherwise. No id is kept between calls, and failures come back as error text.
 */
#include "quilm/drive.h"

#include <fmt/format.h>

#include <optional>

#include "network/http_client.h"
#include "network/reply_limits.h"
#include "records/account_link_records.h"

namespace vk {

namespace {

constexpr std::string_view kDriveHost = "https://www.googleapis.com";

// Works on bytes, not characters: letters, digits and "-._~" pass through, and the rest become "%"
// plus two hex digits, high half first. A space (0x20) gives "%20", and a two-byte UTF-8 character
// gives two such groups.
std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned matters here: where char is signed, a byte above 0x7F would be negative and index
  // outside kHex.
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

// A name becomes a Drive query literal inside the URL. Escaping its quote
// and backslash keeps the query a test of that one name, and percent-encoding
// keeps "&", "#" or a space from ending the parameter early. The names the
// program uses ("pairing.json", …) come out unchanged.
std::string query_literal(std::string_view name) {
  // Escaping has to come before encoding, since afterwards no quote is left to find. The name
  // "it's" becomes "it\'s" and then "it%5C%27s".
  std::string escaped;
  for (char c : name) {
    if (c == '\'' || c == '\\') escaped.push_back('\\');
    escaped.push_back(c);
  }
  return percent_encode(escaped);
}

HttpRequest bearer(HttpMethod method, std::string url, const std::string& access_token) {
  HttpRequest request;
  request.method = method;
  request.url = std::move(url);
  request.headers.emplace_back("Authorization", "Bearer " + access_token);
  // The URL arrives with its variable parts already encoded; a second pass would turn "%27" into
  // "%2527".
  request.url_encoded = true;
  return request;
}

// Every Drive reply is JSON or a small file of ours, read whole.
Result<HttpReply> send_drive(const HttpRequest& request, HttpOptions options) {
  // `options` is a copy, so the limit set here does not reach the caller's object, which serves
  // both of its requests.
  options.max_body_bytes = kDriveReplyMaxBytes;
  return http_send_text(request, options);
}

std::string status_text(const HttpReply& reply) {
  if (reply.reason.empty()) return std::to_string(reply.status);
  return fmt::format("{} {}", reply.status, reply.reason);
}

// The id of the first file of that name, none when there is no such file.
Result<std::optional<std::string>> find_file(const std::string& access_token,
                                             const std::string& name, const HttpOptions& options) {
  // "%3D" is the equals sign of the query itself, encoded so that it is not read as part of the
  // URL's parameter syntax.
  const std::string url = join_url(
      appdata_api_base(),
      fmt::format("/drive/v3/files?spaces=appDataFolder&q=name%3D'{}'&fields=files(id,name)",
                  query_literal(name)));
  auto reply = send_drive(bearer(HttpMethod::Get, url, access_token), options);
  if (!reply) return fail(fmt::format("Drive search error: {}", reply.error()));
  if (!reply->ok()) return fail(fmt::format("Drive search failed ({}): {}", status_text(*reply), reply->body));
  auto list = parse_file_list(reply->body);
  if (!list) return fail(fmt::format("Parse file list error: {}", list.error()));
  // An empty list is a success without a value: download reports it as an error, upload takes it
  // as the signal to create.
  if (list->files.empty()) return std::optional<std::string>();
  return std::optional<std::string>(list->files.front().id);
}

std::string upload_path(std::string_view rest) {
  return join_url(appdata_upload_base(), fmt::format("/upload/drive/v3/files{}", rest));
}

}  // namespace

std::string appdata_api_base() { return service_url("VELTRIMAK_DRIVE_API_URL", kDriveHost); }

// Passes the API base, not kDriveHost, as the second argument, so the upload address can follow a
// changed API address.
std::string appdata_upload_base() {
  return service_url("VELTRIMAK_DRIVE_UPLOAD_URL", appdata_api_base());
}

// Doubled braces are literal ones to fmt. The name goes through the JSON writer, which quotes and
// escapes it, while `content` is inserted as it stands and so must not contain the boundary
// delimiter.
std::string appdata_multipart_body(std::string_view name, std::string_view content) {
  // Written out so that the key order is part of the request rather than
  // a consequence of how a generic object sorts its keys.
  const std::string meta = fmt::format(R"({{"name":{},"parents":["appDataFolder"]}})",
                                       write_compact_value(Json(std::string(name))));
  return fmt::format(
      "--{0}\r\nContent-Type: application/json; charset=UTF-8\r\n\r\n{1}"
      "\r\n--{0}\r\nContent-Type: application/json\r\n\r\n{2}"
      "\r\n--{0}--",
      kAppdataBoundary, meta, content);
}

Result<std::string> download_appdata_file(const std::string& access_token, const std::string& name,
                                          std::stop_token stop) {
  // The same options serve the search and the transfer, so a stop request applies to both.
  const HttpOptions options = http_stopping_on(std::move(stop));
  auto id = find_file(access_token, name, options);
  if (!id) return fail(id.error());
  if (!*id) return fail(fmt::format("Archivo '{}' no encontrado en appDataFolder", name));

  const std::string url = join_url(
      appdata_api_base(), fmt::format("/drive/v3/files/{}?alt=media", percent_encode(**id)));
  auto reply = send_drive(bearer(HttpMethod::Get, url, access_token), options);
  if (!reply) return fail(fmt::format("Drive download error: {}", reply.error()));
  if (!reply->ok()) return fail(fmt::format("Drive download failed: {}", reply->body));
  return std::move(reply->body);
}

Result<void> upload_appdata_file(const std::string& access_token, const std::string& name,
                                 const std::string& content, std::stop_token stop) {
  const HttpOptions options = http_stopping_on(std::move(stop));
  auto id = find_file(access_token, name, options);
  if (!id) return fail(id.error());

  // A media PATCH replaces only the content; the file keeps its id, name and folder.
  if (*id) {
    HttpRequest request = bearer(HttpMethod::Patch,
                                 upload_path(fmt::format("/{}?uploadType=media", percent_encode(**id))),
                                 access_token);
    request.content_type = "application/json";
    request.body = content;
    auto reply = send_drive(request, options);
    if (!reply) return fail(fmt::format("Drive update error: {}", reply.error()));
    if (!reply->ok()) return fail(fmt::format("Drive update failed: {}", reply->body));
    return {};
  }

  // A new file needs its name and parent folder along with the content, hence two parts in one
  // request. Without the parent, later searches in appDataFolder would not find it.
  HttpRequest request = bearer(HttpMethod::Post, upload_path("?uploadType=multipart"), access_token);
  request.content_type = fmt::format("multipart/related; boundary={}", kAppdataBoundary);
  request.body = appdata_multipart_body(name, content);
  auto reply = send_drive(request, options);
  if (!reply) return fail(fmt::format("Drive create error: {}", reply.error()));
  if (!reply->ok()) return fail(fmt::format("Drive create failed: {}", reply->body));
  return {};
}

}  // namespace vk
