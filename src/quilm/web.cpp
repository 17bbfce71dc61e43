#include "quilm/web.h"

#include <httplib.h>

#include <cstdlib>
#include <exception>
#include <memory>

#include <fmt/format.h>

namespace vk {
namespace {

// No limit would let a service that never answers hold a worker for good.
constexpr int kConnectSeconds = 30;
constexpr int kTransferSeconds = 120;

struct SplitUrl {
  std::string origin;  // scheme://host[:port]
  std::string target;  // path and query, at least "/"
};

Result<SplitUrl> split(std::string_view url) {
  std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos)
    return fail(fmt::format("dirección no válida: {}", url));
  std::string_view scheme = url.substr(0, scheme_end);
  if (scheme != "https" && scheme != "http")
    return fail(fmt::format("esquema no admitido en {}", url));
  std::size_t path_start = url.find_first_of("/?", scheme_end + 3);
  std::string_view host = url.substr(scheme_end + 3, path_start - (scheme_end + 3));
  if (host.empty()) return fail(fmt::format("dirección sin servidor: {}", url));
  std::string_view rest = path_start == std::string_view::npos ? "" : url.substr(path_start);
  std::string target = rest.starts_with('/') ? std::string(rest) : fmt::format("/{}", rest);
  return SplitUrl{std::string(url.substr(0, path_start)), std::move(target)};
}

}  // namespace

std::string service_url(const char* env_name, std::string_view fallback) {
  const char* value = std::getenv(env_name);
  if (value != nullptr && *value != '\0') return value;
  return std::string(fallback);
}

std::string join_url(std::string_view base, std::string_view path_and_query) {
  while (base.ends_with('/')) base.remove_suffix(1);
  while (path_and_query.starts_with('/')) path_and_query.remove_prefix(1);
  return fmt::format("{}/{}", base, path_and_query);
}

std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields) {
  auto encode = [](std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (unsigned char c : text) {
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
          c == '*' || c == '-' || c == '.' || c == '_') {
        out.push_back(static_cast<char>(c));
      } else if (c == ' ') {
        out.push_back('+');
      } else {
        out.push_back('%');
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
      }
    }
  };
  std::string out;
  for (const auto& [name, value] : fields) {
    if (!out.empty()) out.push_back('&');
    encode(out, name);
    out.push_back('=');
    encode(out, value);
  }
  return out;
}

Result<HttpReply> send_http(const HttpRequest& request) {
  auto parts = split(request.url);
  if (!parts) return fail(parts.error());
  try {
    httplib::Client client(parts->origin);
    if (!client.is_valid()) return fail(fmt::format("dirección no válida: {}", parts->origin));
    client.enable_server_certificate_verification(true);
    client.set_connection_timeout(kConnectSeconds, 0);
    client.set_read_timeout(kTransferSeconds, 0);
    client.set_write_timeout(kTransferSeconds, 0);
    if (request.url_encoded) client.set_url_encode(false);
    httplib::Headers headers;
    for (const auto& [name, value] : request.headers) headers.emplace(name, value);
    httplib::Result res = [&] {
      switch (request.method) {
        case HttpMethod::Get:
          return client.Get(parts->target, headers);
        case HttpMethod::Patch:
          return client.Patch(parts->target, headers, request.body, request.content_type.c_str());
        case HttpMethod::Post:
          break;
      }
      return client.Post(parts->target, headers, request.body, request.content_type.c_str());
    }();
    if (!res) return fail(httplib::to_string(res.error()));
    return HttpReply{res->status, res->reason, res->body};
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

}  // namespace vk
