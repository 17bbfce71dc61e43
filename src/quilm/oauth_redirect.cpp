// The loopback receiver of Google's redirect after the consent page.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "lib/files.h"
#include "lib/logging.h"
#include "lib/text.h"
#include "quilm/oauth.h"

namespace vk {
namespace {

constexpr const char* kTarget = "zadurivud_ivo::quilm::oauth";
// A request line longer than this is not a redirect of ours.
constexpr std::size_t kMaxLine = 64 * 1024;
// How long one connection may take from its accept to send its request line,
// in all: a client sending a byte now and then gets no more time than a
// silent one.
constexpr auto kLineWait = std::chrono::seconds(10);

using Clock = std::chrono::steady_clock;

constexpr std::string_view kSuccessPage =
    "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n"
    "<html><body style='background:#0F1117;color:white;font-family:sans-serif;text-align:center;"
    "padding:60px'><h1>Veltrimak</h1><p>Cuenta vinculada correctamente. Puedes cerrar esta "
    "ventana.</p></body></html>";
constexpr std::string_view kErrorPage =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/html\r\n\r\n"
    "<html><body style='background:#0F1117;color:#F43F5E;font-family:sans-serif;text-align:center;"
    "padding:60px'><h1>Error en Autorización</h1><p>Vuelve a intentarlo.</p></body></html>";
constexpr std::string_view kBare404 = "HTTP/1.1 404 Not Found\r\n\r\n";
constexpr std::string_view kBare400 = "HTTP/1.1 400 Bad Request\r\n\r\n";

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) return;  // the browser went away: nothing to tell it
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
}

// Up to and including the first LF, or what came before the peer closed;
// none when nothing usable arrived by `deadline`.
std::optional<std::string> read_request_line(int fd, Clock::time_point deadline) {
  std::string line;
  char buffer[8192];
  while (line.find('\n') == std::string::npos && line.size() < kMaxLine) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd ready{fd, POLLIN, 0};
    const int polled =
        ::poll(&ready, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
    if (polled < 0 && errno == EINTR) continue;
    if (polled < 0) return std::nullopt;
    if (polled == 0) continue;  // the deadline is looked at again
    ssize_t got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    line.append(buffer, static_cast<std::size_t>(got));
  }
  if (auto end = line.find('\n'); end != std::string::npos) line.resize(end + 1);
  if (line.empty() || !is_valid_utf8(line)) return std::nullopt;
  return line;
}

// The text after the first `key`, up to the first '&' after it, else the
// first space, else the end; then percent-decoded once (Google sends
// "code=4%2F0A…").
std::string value_after(std::string_view line, std::string_view key) {
  std::string_view rest = line.substr(line.find(key) + key.size());
  std::size_t end = rest.find('&');
  if (end == std::string_view::npos) end = rest.find(' ');
  return percent_decode_once(rest.substr(0, end));
}

// Compares without stopping at the first difference.
bool same_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// A redirect counts only when it brings back this flow's state: any other
// page or process could send a code of another account to the port.
bool carries_state(std::string_view line, std::string_view state) {
  if (line.find("state=") == std::string_view::npos) return false;
  return same_secret(value_after(line, "state="), state);
}

enum class Outcome { KeepWaiting, Code, Refused };

Outcome handle(int fd, Clock::time_point deadline, std::string_view state, std::string& value) {
  auto read = read_request_line(fd, deadline);
  if (!read) {
    send_all(fd, kBare400);
    return Outcome::KeepWaiting;
  }
  // The line end is not part of any value.
  std::string line = *read;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  log_debug(kTarget, "GET request received: {}", std::string_view(line).substr(0, line.find('?')));
  if (line.find("favicon.ico") != std::string::npos) {
    send_all(fd, kBare404);
    return Outcome::KeepWaiting;
  }
  // Decoding may leave bytes that are no text; such a value is no redirect.
  if (line.find("code=") != std::string::npos) {
    value = value_after(line, "code=");
    log_debug(kTarget, "Code extracted: {}...", utf8_prefix(utf8_lossy(value), 20));
    if (value.empty() || !is_valid_utf8(value) || !carries_state(line, state)) {
      send_all(fd, kBare400);
      return Outcome::KeepWaiting;
    }
    send_all(fd, kSuccessPage);
    return Outcome::Code;
  }
  if (line.find("error=") != std::string::npos) {
    value = value_after(line, "error=");
    if (value.empty() || !is_valid_utf8(value) || !carries_state(line, state)) {
      send_all(fd, kBare400);
      return Outcome::KeepWaiting;
    }
    send_all(fd, kErrorPage);
    return Outcome::Refused;
  }
  send_all(fd, kBare400);
  return Outcome::KeepWaiting;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string percent_decode_once(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = hex_digit(text[i + 1]);
      const int low = hex_digit(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

Result<OAuthRedirectReceiver> OAuthRedirectReceiver::bind() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(fmt::format("No se pudo abrir puerto {}: {}", kOAuthRedirectPort, os_error(errno)));
  OAuthRedirectReceiver receiver(fd);
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(kOAuthRedirectPort);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 16) != 0) {
    return fail(fmt::format("No se pudo abrir puerto {}: {}", kOAuthRedirectPort, os_error(errno)));
  }
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    return fail("Error configurando listener: " + os_error(errno));
  }
  return receiver;
}

OAuthRedirectReceiver::OAuthRedirectReceiver(OAuthRedirectReceiver&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)) {}

OAuthRedirectReceiver& OAuthRedirectReceiver::operator=(OAuthRedirectReceiver&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

OAuthRedirectReceiver::~OAuthRedirectReceiver() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::string> OAuthRedirectReceiver::wait_for_code(std::string_view state,
                                                         std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const auto now = Clock::now();
    if (now > deadline) return fail("Tiempo de espera agotado (120s). Inténtalo de nuevo.");
    Fd connection(::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC));
    if (connection.get() < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      return fail("Error aceptando conexión: " + os_error(errno));
    }
    // From the accept, never past the sign-in's own deadline.
    const auto connection_deadline = std::min(Clock::now() + kLineWait, deadline);
    std::string value;
    switch (handle(connection.get(), connection_deadline, state, value)) {
      case Outcome::Code:
        return value;
      case Outcome::Refused:
        return fail("Google OAuth error: " + value);
      case Outcome::KeepWaiting:
        break;
    }
  }
}

}  // namespace vk
