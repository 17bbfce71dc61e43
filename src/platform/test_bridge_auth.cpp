// Who may talk to the test bridge: its address, its token, and the checks
// every request passes before it is served.
#include <sys/random.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "lib/files.h"
#include "platform/test_bridge.h"

namespace vk {

std::string TestBridgeAddress::authority() const { return fmt::format("{}:{}", host, port); }
std::string TestBridgeAddress::origin() const { return "http://" + authority(); }

Result<TestBridgeAddress> parse_test_bridge_address(std::string_view text) {
  constexpr std::string_view kHost = "127.0.0.1:";
  auto bad = [&] {
    return fail(fmt::format("{} debe ser 127.0.0.1:PUERTO, no \"{}\"", kTestBridgeEnv, text));
  };
  if (!text.starts_with(kHost)) return bad();
  std::string_view digits = text.substr(kHost.size());
  // Five digits are enough for 65535 and keep the value well inside an int; 99999 still parses and
  // is refused by the range test below.
  if (digits.empty() || digits.size() > 5) return bad();
  int port = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  // Parsing has to reach the end of the text: "80a" stops at the a and is refused. "-1" does
  // parse, and falls to the range test.
  if (ec != std::errc() || end != digits.data() + digits.size()) return bad();
  if (port < 1 || port > 65535) return bad();
  return TestBridgeAddress{"127.0.0.1", port};
}

Result<std::optional<TestBridgeAddress>> test_bridge_address_from_env() {
  const char* value = std::getenv(std::string(kTestBridgeEnv).c_str());
  if (value == nullptr || *value == '\0') return std::optional<TestBridgeAddress>();
  auto address = parse_test_bridge_address(value);
  if (!address) return fail(address.error());
  return std::optional<TestBridgeAddress>(*address);
}

Result<std::string> new_bridge_token() {
  unsigned char bytes[32];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    // getrandom may be interrupted by a signal or hand over fewer bytes than asked, so each round
    // continues at the first byte not yet filled.
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(fmt::format("getrandom: {}", std::strerror(errno)));
    }
    got += static_cast<std::size_t>(n);
  }
  std::string token;
  // Two digits per byte, with the leading zero kept: 7 becomes "07". Without the padding the
  // length would vary from token to token.
  for (unsigned char b : bytes) token += fmt::format("{:02x}", b);
  return token;
}

Result<void> write_token_file(const std::filesystem::path& path, const std::string& token) {
  std::error_code ec;
  // The error_code form reports a failure instead of throwing, and a folder that already exists is
  // not one.
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return fail(fmt::format("No se pudo crear {}: {}", path.parent_path().string(), ec.message()));
  // Replaced whole, so a reader never sees half a token and an earlier file
  // with looser permissions is replaced, not reused.
  if (auto written = write_file_atomic(path, token, 0600); !written)
    return fail(fmt::format("No se pudo escribir {}: {}", path.string(), written.error()));
  return {};
}

namespace {

// Gathers the differences of all bytes instead of stopping at the first, so the time taken does
// not tell how much of a guess was right. "ab" against "ac" leaves diff at 1, hence no match. An
// empty token matches nothing, not even an empty value.
bool same_secret(std::string_view given, std::string_view token) {
  if (given.size() != token.size() || token.empty()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < token.size(); ++i) {
    diff |= static_cast<unsigned char>(given[i] ^ token[i]);
  }
  return diff == 0;
}

// The result points into the caller's text and is valid only as long as that text is.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The scheme is compared without regard to case, the token exactly. Trimming comes first, so a
// header of "Bearer " with nothing behind it shrinks to six characters and fails the length test.
bool bearer_matches(const std::optional<std::string>& header, std::string_view token) {
  if (!header) return false;
  std::string_view value = trim(*header);
  constexpr std::string_view kScheme = "Bearer ";
  if (value.size() < kScheme.size()) return false;
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(value[i])) !=
        std::tolower(static_cast<unsigned char>(kScheme[i]))) {
      return false;
    }
  }
  return same_secret(trim(value.substr(kScheme.size())), token);
}

// Walks the pairs between semicolons. For "a=1; vk_token=T" the first round sees "a=1" and leaves
// " vk_token=T", whose leading space trim removes. A vk_token with a wrong value does not end the
// search, so a later one of the same name can still match.
bool cookie_matches(const std::optional<std::string>& header, std::string_view token) {
  if (!header) return false;
  std::string_view rest = *header;
  while (!rest.empty()) {
    std::size_t end = rest.find(';');
    std::string_view pair = trim(rest.substr(0, end));
    // Without another semicolon the rest becomes empty, which ends the loop after this pair.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    std::size_t eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    if (trim(pair.substr(0, eq)) == "vk_token" && same_secret(trim(pair.substr(eq + 1)), token)) {
      return true;
    }
  }
  return false;
}

}  // namespace

BridgeVerdict check_bridge_request(const BridgeRequestHeaders& headers,
                                   const TestBridgeAddress& address, std::string_view token,
                                   bool page_load) {
  // Host and Origin first: a page of another site (DNS rebinding, a
  // cross-site form) is refused even if it somehow holds the cookie.
  if (headers.host != address.authority()) return {403, BridgeAuth::None};
  // Browsers leave Origin out of ordinary page loads, so its absence is accepted and the token
  // decides. When sent, it must match exactly, scheme and port included.
  if (headers.origin && *headers.origin != address.origin()) return {403, BridgeAuth::None};
  // The query token is tried first so that a load carrying both it and a cookie counts as Query
  // and has its cookie set afresh. A wrong query token is not a refusal by itself; the header and
  // the cookie still get their turn.
  if (page_load && headers.token_param && same_secret(*headers.token_param, token)) {
    return {0, BridgeAuth::Query};
  }
  if (bearer_matches(headers.authorization, token)) return {0, BridgeAuth::Bearer};
  if (cookie_matches(headers.cookie, token)) return {0, BridgeAuth::Cookie};
  return {401, BridgeAuth::None};
}

// The name has to stay the one cookie_matches looks for. HttpOnly hides the token from page
// scripts, SameSite=Strict keeps it off requests that other sites start, and with no expiry it
// lasts for the browser session.
std::string bridge_cookie(std::string_view token) {
  return fmt::format("vk_token={}; HttpOnly; SameSite=Strict; Path=/", token);
}

}  // namespace vk
