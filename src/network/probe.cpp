/*
 * Tells whether the network is reachable by opening a TCP connection and closing it again without
 * sending data. The configured text is parsed into host and port, the host is resolved, and its
 * addresses are tried in turn under one deadline until one accepts. Only after a success is sysfs
 * read, to tell a machine with a wireless interface up from the rest. A stop request reaches the
 * blocking poll through a pipe, and every failure ends as Offline.
 */
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <system_error>

#include "lib/logging.h"
#include "network/network.h"

namespace vk {
namespace {

constexpr std::string_view kLogTarget = "zadurivud_ivo";

using Clock = std::chrono::steady_clock;

// A descriptor that becomes readable once `stop` is signalled, so that a
// poll on a socket can also wait for the stop. Without a stop that can be
// signalled it is -1 and costs nothing.
class StopFd {
 public:
  explicit StopFd(const std::stop_token& stop) {
    // If the pipe can't be made, both ends stay -1 and the wait covers the socket alone.
    if (!stop.stop_possible() || ::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) return;
    // Runs at once, inside this constructor, when the stop was already requested. The byte is
    // never read back, so the pipe stays readable for every address tried later.
    on_stop_.emplace(stop, [fd = fds_[1]] {
      const char byte = 1;
      (void)!::write(fd, &byte, 1);
    });
  }
  ~StopFd() {
    on_stop_.reset();  // waits for a callback under way, before its fd closes
    for (int fd : fds_)
      if (fd >= 0) ::close(fd);
  }
  // A copy would close the same descriptors twice.
  StopFd(const StopFd&) = delete;
  StopFd& operator=(const StopFd&) = delete;
  int fd() const { return fds_[0]; }

 private:
  int fds_[2] = {-1, -1};
  std::optional<std::stop_callback<std::function<void()>>> on_stop_;
};

// Starts a non-blocking connect and waits for it until `deadline` or the stop.
bool connect_before(const addrinfo& address, Clock::time_point deadline,
                    const std::stop_token& stop, const StopFd& stop_fd) {
  int fd = ::socket(address.ai_family, address.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                    address.ai_protocol);
  if (fd < 0) return false;
  bool connected = false;
  if (::connect(fd, address.ai_addr, address.ai_addrlen) == 0) {
    connected = true;
  } else if (errno == EINPROGRESS) {
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      // Also keeps a negative time-out from poll, which would wait without end. The cast drops
      // fractions, so 0.4 ms left counts as 0 and ends the wait.
      if (left.count() <= 0 || stop.stop_requested()) break;
      pollfd pfds[2] = {{fd, POLLOUT, 0}, {stop_fd.fd(), POLLIN, 0}};
      int ready = ::poll(pfds, stop_fd.fd() >= 0 ? 2 : 1, static_cast<int>(left.count()));
      // A signal cut the wait short: go round again with the time left computed afresh.
      if (ready < 0 && errno == EINTR) continue;
      // Zero means the time ran out; no event on the socket means that only the stop pipe woke the
      // poll.
      if (ready <= 0 || pfds[0].revents == 0) break;
      int error = 0;
      socklen_t size = sizeof error;
      // A refused connect wakes the poll too, so only SO_ERROR tells success from failure.
      connected = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
      break;
    }
  }
  // Closed without sending anything: the resolver never sees a query.
  ::close(fd);
  return connected;
}

bool probe_reachable(const ProbeAddress& address, std::chrono::milliseconds timeout,
                     const std::stop_token& stop) {
  // Shared by all the addresses: if the first uses 2900 of 3000 ms, the next has 100 left.
  const auto deadline = Clock::now() + timeout;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(address.port);
  if (::getaddrinfo(address.host.c_str(), port.c_str(), &hints, &found) != 0) return false;
  const StopFd stop_fd(stop);
  bool reachable = false;
  for (addrinfo* a = found;
       a != nullptr && !reachable && Clock::now() < deadline && !stop.stop_requested();
       a = a->ai_next)
    reachable = connect_before(*a, deadline, stop, stop_fd);
  ::freeaddrinfo(found);
  // A stop that arrives just after a successful connect still makes the answer false.
  return reachable && !stop.stop_requested();
}

// Without its line end, so the result can be compared with "up"; a file that cannot be opened
// gives an empty string.
std::string first_line(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

}  // namespace

std::string_view network_status_name(NetworkStatus status) {
  switch (status) {
    case NetworkStatus::Online: return "Online";
    case NetworkStatus::Wifi: return "Wifi";
    case NetworkStatus::Offline: return "Offline";
  }
  return "";
}

Result<ProbeAddress> parse_probe_address(std::string_view text) {
  const auto invalid = [&] { return fail("Dirección de sonda no válida: '" + std::string(text) +
                                         "' (se espera host:puerto)"); };
  ProbeAddress address;
  std::string_view port_text;
  if (text.starts_with('[')) {
    auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return invalid();
    address.host = std::string(text.substr(1, close - 1));
    // For "[::1]:53" the bracket closes at 4, so the host is the 3 characters from 1 and the port
    // starts at 6.
    port_text = text.substr(close + 2);
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return invalid();
    address.host = std::string(text.substr(0, colon));
    // Rejects an IPv6 address without brackets: "::1:53" would split into "::1" and "53", but
    // where its port begins is ambiguous.
    if (address.host.find(':') != std::string::npos) return invalid();
    port_text = text.substr(colon + 1);
  }
  unsigned port = 0;
  auto [end, error] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // from_chars stops at the first character that is no digit, so "53x" is caught by the end check;
  // "+53" and an overflowing number come back as errors.
  if (address.host.empty() || port_text.empty() || error != std::errc{} ||
      end != port_text.data() + port_text.size() || port == 0 || port > 65535)
    return invalid();
  address.port = static_cast<std::uint16_t>(port);
  return address;
}

ProbeConfig probe_config_from_env() {
  ProbeConfig config;
  const char* value = std::getenv(std::string(kProbeAddressEnv).c_str());
  config.address = value != nullptr ? value : std::string(kDefaultProbeAddress);
  return config;
}

bool wireless_interface_up(const std::filesystem::path& sysfs_net) {
  std::error_code error;
  std::filesystem::directory_iterator entries(sysfs_net, error);
  // No readable sysfs directory means no wireless interface, so a reachable network then counts as
  // Online.
  if (error) return false;
  for (const auto& entry : entries) {
    const auto& dir = entry.path();
    if (!std::filesystem::exists(dir / "wireless", error)) continue;
    if (first_line(dir / "operstate") == "up") return true;
  }
  return false;
}

NetworkStatus check_connectivity(const ProbeConfig& config, std::stop_token stop) {
  auto address = parse_probe_address(config.address);
  if (!address) {
    log_warn(kLogTarget, "{}", address.error());
    return NetworkStatus::Offline;
  }
  // The wireless look is skipped when the probe fails, so Wifi implies a reachable address, though
  // not that the connection went over the wireless interface.
  if (!probe_reachable(*address, config.timeout, stop)) return NetworkStatus::Offline;
  return wireless_interface_up(config.sysfs_net) ? NetworkStatus::Wifi : NetworkStatus::Online;
}

NetworkStatus check_connectivity() { return check_connectivity(probe_config_from_env()); }

}  // namespace vk
