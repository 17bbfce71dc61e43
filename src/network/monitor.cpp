#include "lib/logging.h"
#include "network/network.h"

namespace vk {

NetworkMonitorPtr make_network_monitor(ProbeConfig config) {
  auto monitor = std::make_shared<NetworkMonitor>();
  monitor->config = std::move(config);
  return monitor;
}

std::optional<NetworkStatus> latest_network_status(NetworkMonitor& monitor) {
  std::lock_guard lock(monitor.mutex);
  return monitor.last;
}

void network_monitor_task(NetworkMonitorPtr monitor, std::stop_token stop) {
  std::stop_callback on_stop(stop, [&monitor] { stop_network_monitor(*monitor); });
  ProbeConfig config;
  std::chrono::milliseconds period;
  {
    std::lock_guard lock(monitor->mutex);
    config = monitor->config;
    period = monitor->period;
  }
  // A fixed schedule, like a periodic timer whose first tick is immediate.
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    {
      std::lock_guard lock(monitor->mutex);
      if (monitor->stop) return;
    }
    // The probe runs without the lock, so readers never wait for it.
    const NetworkStatus status = check_connectivity(config, stop);
    if (stop.stop_requested()) return;  // cut short: no result
    {
      std::lock_guard lock(monitor->mutex);
      monitor->last = status;
    }
    if (status == NetworkStatus::Offline)
      log_warn("zadurivud_ivo", "⚠ Red offline detectada — pausando sync automáticamente");
    next += period;
    std::unique_lock lock(monitor->mutex);
    if (monitor->wake.wait_until(lock, next, [&] { return monitor->stop; })) return;
  }
}

void stop_network_monitor(NetworkMonitor& monitor) {
  {
    std::lock_guard lock(monitor.mutex);
    monitor.stop = true;
  }
  monitor.wake.notify_all();
}

}  // namespace vk
