// Addresses for the HTTP client: the overrides, joining, form bodies, the
// masking of secrets, and the split that applies the address policy.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdlib>
#include <expected>
#include <optional>

#include "network/http_client.h"
#include "network/http_internal.h"

namespace vk {
namespace {

// Decides which addresses the HTTP client may reach and how they appear in messages. split_url
// takes an address apart, applies the policy and yields the Target that http_send connects to;
// read_authority does its host and port part. When a redirect comes, resolve_location turns the
// Location value into a full address, which goes through split_url again before use. Refusals
// quote the address through redact_url, which hands path and query to their own maskers. Nothing
// here keeps state between calls.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool secret_name(std::string_view name) {
  std::string low;
  for (char c : name) low.push_back(lower(c));
  // A match anywhere in the name counts, so "api_key" and "X-Signature" are caught, and so is
  // "monkey": a harmless value masked costs less than a secret shown.
  for (std::string_view word : {"key", "token", "secret", "password", "passwd", "signature", "sig",
                                "code", "auth", "credential", "session"})
    if (low.find(word) != std::string::npos) return true;
  return false;
}

// "bot" + digits + ":" + anything: the Bot API's token in its path.
bool bot_token_segment(std::string_view segment) {
  if (!segment.starts_with("bot")) return false;
  std::size_t i = 3;
  while (i < segment.size() && segment[i] >= '0' && segment[i] <= '9') ++i;
  // At least one digit is required (i > 3), so "bot:" and "bots" stay readable while "bot12:abc"
  // is masked.
  return i > 3 && i < segment.size() && segment[i] == ':';
}

// `text` with each piece between two `separator`s replaced by `mask(piece)`.
template <typename Mask>
std::string map_pieces(std::string_view text, char separator, Mask mask) {
  // Empty pieces survive: "/a/" gives "", "a" and "", so the separators come out exactly as they
  // went in.
  std::string out;
  while (true) {
    // Without a further separator, find gives npos, and min turns it into the text's end, which
    // marks the last piece.
    const std::size_t end = std::min(text.find(separator), text.size());
    out += mask(text.substr(0, end));
    if (end == text.size()) return out;
    out.push_back(separator);
    text.remove_prefix(end + 1);
  }
}

std::string redact_path(std::string_view path) {
  return map_pieces(path, '/', [](std::string_view segment) {
    return std::string(bot_token_segment(segment) ? "bot***" : segment);
  });
}

std::string redact_query(std::string_view query) {
  return map_pieces(query, '&', [](std::string_view pair) {
    const std::size_t equals = pair.find('=');
    // A pair without "=" has no name to judge and stays as it is.
    if (equals == std::string_view::npos || !secret_name(pair.substr(0, equals)))
      return std::string(pair);
    return std::string(pair.substr(0, equals + 1)) + "***";
  });
}

// "host", "host:port", "[v6]" or "[v6]:port" read apart; none for a port
// that is not a number from 1 to 65535 (the library would read it with
// std::stoi, which throws past int, and a larger one wraps around onto
// another port), an empty host, a second colon, or brackets around
// anything but a plain IPv6 address (a zone, a future form, an IPv4
// address), which no client could both reach and check a certificate of.
struct Authority {
  std::string host;  // without the brackets of an IPv6 address
  std::optional<int> port;
};

// NotIPv6 is kept apart from Malformed only so that split_url can give it a message of its own.
enum class AuthorityFault { None, Malformed, NotIPv6 };

std::expected<Authority, AuthorityFault> read_authority(std::string_view authority) {
  std::string_view host;
  std::string_view after_host;
  bool bracketed = false;
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::unexpected(AuthorityFault::Malformed);
    host = authority.substr(1, close - 1);
    after_host = authority.substr(close + 1);
    bracketed = true;
  } else {
    // Splitting at the first colon leaves a second one in the port text, where the digit check
    // refuses it; an unbracketed "::1" ends up with an empty host.
    const std::size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    after_host = colon == std::string_view::npos ? std::string_view() : authority.substr(colon);
  }
  if (host.empty()) return std::unexpected(AuthorityFault::Malformed);
  Authority out{std::string(host), std::nullopt};
  if (!after_host.empty()) {
    // After the closing bracket only a port may follow, so "[::1]x" is refused.
    if (!after_host.starts_with(':')) return std::unexpected(AuthorityFault::Malformed);
    const std::string_view port = after_host.substr(1);
    // Five digits at most keep the value under 100000, so the sum below cannot overflow an int.
    if (port.empty() || port.size() > 5) return std::unexpected(AuthorityFault::Malformed);
    int value = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return std::unexpected(AuthorityFault::Malformed);
      value = value * 10 + (c - '0');
    }
    if (value < 1 || value > 65535) return std::unexpected(AuthorityFault::Malformed);
    out.port = value;
  }
  in6_addr address{};
  if (bracketed && ::inet_pton(AF_INET6, out.host.c_str(), &address) != 1)
    return std::unexpected(AuthorityFault::NotIPv6);
  return out;
}

}  // namespace

std::string service_url(const char* env_name, std::string_view fallback) {
  const char* value = std::getenv(env_name);
  // A variable set to the empty string counts as unset.
  if (value != nullptr && *value != '\0') return value;
  return std::string(fallback);
}

std::string join_url(std::string_view base, std::string_view path_and_query) {
  while (base.ends_with('/')) base.remove_suffix(1);
  while (path_and_query.starts_with('/')) path_and_query.remove_prefix(1);
  return fmt::format("{}/{}", base, path_and_query);
}

std::string form_encode(const HttpFields& fields) {
  auto encode = [](std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    // Unsigned, so that bytes from 0x80 up shift to an index within kHex: 0xC3 becomes "%C3", from
    // 12 and 3.
    for (unsigned char c : text) {
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' ||
          c == '-' || c == '.' || c == '_') {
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
    // The first field always leaves at least its "=" in `out`, so the separator is right even
    // after an empty name.
    if (!out.empty()) out.push_back('&');
    encode(out, name);
    out.push_back('=');
    encode(out, value);
  }
  return out;
}

std::string redact_url(std::string_view url) {
  std::string out;
  const std::size_t scheme_end = url.find("://");
  std::size_t rest = 0;
  if (scheme_end != std::string_view::npos) {
    rest = scheme_end + 3;
    out += url.substr(0, rest);
    const std::size_t authority_end = std::min(url.find_first_of("/?#", rest), url.size());
    std::string_view authority = url.substr(rest, authority_end - rest);
    // The last "@" is taken, so a password that itself holds an "@" is masked whole.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      out += "***@";
      authority.remove_prefix(at + 1);
    }
    out += authority;
    rest = authority_end;
  }
  std::string_view tail = url.substr(rest);
  std::string_view fragment;
  // The fragment is cut off before the query is looked for, since a "?" after "#" belongs to the
  // fragment.
  if (auto hash = tail.find('#'); hash != std::string_view::npos) {
    fragment = tail.substr(hash);
    tail = tail.substr(0, hash);
  }
  const std::size_t question = tail.find('?');
  out += redact_path(tail.substr(0, question));
  if (question != std::string_view::npos) {
    out.push_back('?');
    out += redact_query(tail.substr(question + 1));
  }
  out += fragment;
  return out;
}

namespace http_detail {

Result<Target> split_url(std::string_view url) {
  // Every refusal masks the address, because http_send logs the text and returns it to its caller.
  const auto refuse = [&](std::string_view why) {
    return fail(fmt::format("dirección no admitida ({}): {}", why, redact_url(url)));
  };
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return refuse("sin esquema");
  const std::string_view scheme = url.substr(0, scheme_end);
  const std::string_view rest = url.substr(scheme_end + 3);
  const auto authority_end = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, authority_end);
  if (authority.empty()) return refuse("sin servidor");
  if (authority.find('@') != std::string_view::npos) return refuse("con credenciales");
  // Control characters, spaces and backslashes are refused before the host is read, since parsers
  // may disagree on where such a host ends.
  for (char c : authority)
    if (static_cast<unsigned char>(c) <= ' ' || c == '\\') return refuse("servidor no válido");
  const auto parts = read_authority(authority);
  if (!parts) {
    return refuse(parts.error() == AuthorityFault::NotIPv6 ? "servidor IPv6 no admitido"
                                                           : "servidor o puerto no válido");
  }
  if (scheme == "http") {
    // Plain http is for this literal address only; the comparison is textual, so "localhost" is
    // refused too.
    if (parts->host != "127.0.0.1") return refuse("se exige https");
  } else if (scheme != "https") {
    return refuse("se exige https");
  }
  std::string path = authority_end == std::string_view::npos
                         ? std::string("/")
                         : std::string(rest.substr(authority_end));
  if (auto hash = path.find('#'); hash != std::string::npos) path.erase(hash);
  if (path.empty() || path[0] != '/') path.insert(0, "/");
  // The path goes into the request line, where a space or line break would end it early.
  for (char c : path)
    if (static_cast<unsigned char>(c) <= ' ') return refuse("ruta no válida");
  const int port = parts->port.value_or(scheme == "https" ? 443 : 80);
  // The origin keeps the authority as written, so "h" and "h:443" count as different origins when
  // `follow` decides whether to drop credentials.
  return Target{std::string(scheme),
                std::move(parts->host),
                port,
                std::string(authority),
                std::string(scheme) + "://" + std::string(authority),
                std::move(path)};
}

std::string resolve_location(const Target& from, std::string_view location) {
  const std::size_t scheme_end = location.find("://");
  if (scheme_end != std::string_view::npos &&
      location.find_first_of("/?#") > scheme_end)  // an absolute address
    return std::string(location);
  if (location.starts_with("//"))
    return from.origin.substr(0, from.origin.find("://") + 1) + std::string(location);
  if (location.starts_with('/')) return from.origin + std::string(location);
  // The last segment and the query give way to the new text: from "/a/b?x=1", "c" leads to "/a/c".
  std::string_view path = from.path;
  path = path.substr(0, path.find('?'));
  path = path.substr(0, path.rfind('/') + 1);
  return from.origin + std::string(path) + std::string(location);
}

}  // namespace http_detail
}  // namespace vk
