// The connectivity probe and the network monitor: whether the internet can
// be reached (a TCP connection to a public DNS resolver) and whether a
// wireless interface is up, plus the last result kept for callers that must
// not wait for a probe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "lib/result.h"

namespace vk {

// No probe result has the number 2; callers only tell Offline from the rest.
enum class NetworkStatus { Online = 0, Wifi = 1, Offline = 3 };

std::string_view network_status_name(NetworkStatus status);

inline constexpr std::string_view kDefaultProbeAddress = "8.8.8.8:53";
inline constexpr std::string_view kProbeAddressEnv = "VELTRIMAK_PROBE_ADDR";
inline constexpr std::chrono::milliseconds kProbeTimeout{3000};
inline constexpr std::chrono::seconds kMonitorPeriod{30};

struct ProbeAddress {
  std::string host;  // an IP address or a name; IPv6 written without brackets
  std::uint16_t port = 0;
};

// "host:port" or "[v6]:port"; the port must be 1 to 65535.
Result<ProbeAddress> parse_probe_address(std::string_view text);

struct ProbeConfig {
  std::string address;  // "host:port"
  std::chrono::milliseconds timeout = kProbeTimeout;
  std::filesystem::path sysfs_net = "/sys/class/net";
};

// VELTRIMAK_PROBE_ADDR when set, else the built-in resolver address.
ProbeConfig probe_config_from_env();

// True when some interface under `sysfs_net` is wireless (has a `wireless`
// entry) and its `operstate` reads "up".
bool wireless_interface_up(const std::filesystem::path& sysfs_net);

// Blocks for up to the time-out, or until `stop` is signalled (then the
// answer is Offline at once); never fails. An address that cannot be read
// counts as unreachable.
NetworkStatus check_connectivity(const ProbeConfig& config, std::stop_token stop = {});
NetworkStatus check_connectivity();

// The monitor's shared state: the last result and the stop request.
struct NetworkMonitor {
  std::mutex mutex;
  std::condition_variable wake;
  std::optional<NetworkStatus> last;  // empty until the first check ends
  bool stop = false;
  ProbeConfig config;
  std::chrono::milliseconds period = kMonitorPeriod;
};
using NetworkMonitorPtr = std::shared_ptr<NetworkMonitor>;

NetworkMonitorPtr make_network_monitor(ProbeConfig config = probe_config_from_env());

// The last result without waiting; empty before the first check has ended.
std::optional<NetworkStatus> latest_network_status(NetworkMonitor& monitor);

// Checks at once, then every period, keeping each result in the monitor and
// logging a WARN when offline. Returns only after `stop_network_monitor` or
// once `stop` is signalled (which also cuts a probe under way short, without
// a result). It blocks its
// thread for each probe, so give it a thread of its own.
void network_monitor_task(NetworkMonitorPtr monitor, std::stop_token stop = {});
void stop_network_monitor(NetworkMonitor& monitor);

}  // namespace vk
