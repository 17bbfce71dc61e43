/*
 * Checks probe address parsing, the one-shot connectivity check and the monitor loop, using
 * loopback sockets and a temporary folder in place of sysfs. The socket behind a ProbeConfig's
 * address decides whether a connect succeeds, is refused or hangs; the folder decides between
 * Online and Wifi. Monitor tests run network_monitor_task on a second thread, watch it through
 * latest_network_status, and stop the loop before joining it.
 */
#include "network/network.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "crypto/log_capture.h"
#include "network/local_port.h"

namespace vk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::LocalPort;

class ProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "vk_net_XXXXXX").string();
    // mkdtemp replaces the six X's in place, so the string must be writable and names the folder
    // only after the call.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    sysfs = pattern;
  }
  void TearDown() override { fs::remove_all(sysfs); }

  // One interface folder as the kernel shows it.
  void add_interface(const std::string& name, const std::string& operstate, bool wireless) {
    fs::create_directories(sysfs / name);
    std::ofstream(sysfs / name / "operstate") << operstate << "\n";
    if (wireless) fs::create_directories(sysfs / name / "wireless");
  }

  ProbeConfig config(const std::string& address) {
    ProbeConfig c;
    c.address = address;
    // The 450 ms lower bound in UnansweredConnectGivesUpAtTheTimeout rests on this value; change
    // both together.
    c.timeout = 500ms;
    c.sysfs_net = sysfs;
    return c;
  }

  fs::path sysfs;
};

TEST(ProbeAddressTest, ParsesHostAndPort) {
  struct Case {
    std::string text;
    bool ok;
    std::string host;
    int port;
  };
  // The port range is tried on both sides of its limits: 65535 passes, 65536 and 0 fail. An IPv6
  // host needs its brackets, so [::1]:53 passes and ::1:53 fails.
  const std::vector<Case> cases = {
      {"8.8.8.8:53", true, "8.8.8.8", 53},
      {"localhost:65535", true, "localhost", 65535},
      {"[::1]:53", true, "::1", 53},
      {"127.0.0.1", false, "", 0},
      {"127.0.0.1:", false, "", 0},
      {":53", false, "", 0},
      {"127.0.0.1:0", false, "", 0},
      {"127.0.0.1:65536", false, "", 0},
      {"127.0.0.1:53x", false, "", 0},
      {"127.0.0.1:-1", false, "", 0},
      {"::1:53", false, "", 0},
      {"[::1]53", false, "", 0},
  };
  for (const auto& c : cases) {
    auto parsed = parse_probe_address(c.text);
    // Fatal, because reading parsed->host from a result without a value would be undefined.
    ASSERT_EQ(parsed.has_value(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(parsed->host, c.host);
      EXPECT_EQ(parsed->port, c.port);
    } else {
      EXPECT_NE(parsed.error().find(c.text), std::string::npos) << parsed.error();
    }
  }
}

// The environment belongs to the whole process, so the variable is cleared at both ends; the
// second read also shows that its value is not cached from the first.
TEST(ProbeAddressTest, EnvironmentOverridesTheResolver) {
  ::unsetenv("VELTRIMAK_PROBE_ADDR");
  EXPECT_EQ(probe_config_from_env().address, "8.8.8.8:53");
  ::setenv("VELTRIMAK_PROBE_ADDR", "127.0.0.1:9", 1);
  EXPECT_EQ(probe_config_from_env().address, "127.0.0.1:9");
  ::unsetenv("VELTRIMAK_PROBE_ADDR");
}

TEST_F(ProbeTest, ReachableAddressIsOnlineOrWifiByTheInterfaces) {
  // Nothing accepts here: the kernel completes the handshake from the backlog, which is all a
  // connect needs.
  LocalPort port;
  struct Case {
    const char* label;
    std::vector<std::tuple<std::string, std::string, bool>> interfaces;
    NetworkStatus expected;
  };
  // Wifi needs a wireless folder and the state "up" on the same interface: eth0 up beside wlan0
  // down stays Online, and so does a dormant wlan0.
  const std::vector<Case> cases = {
      {"no interfaces", {}, NetworkStatus::Online},
      {"wired only", {{"eth0", "up", false}}, NetworkStatus::Online},
      {"wireless down", {{"eth0", "up", false}, {"wlan0", "down", true}}, NetworkStatus::Online},
      {"wireless dormant", {{"wlan0", "dormant", true}}, NetworkStatus::Online},
      {"wireless up", {{"eth0", "down", false}, {"wlp2s0", "up", true}}, NetworkStatus::Wifi},
  };
  for (const auto& c : cases) {
    fs::remove_all(sysfs);
    fs::create_directories(sysfs);
    for (const auto& [name, state, wireless] : c.interfaces) add_interface(name, state, wireless);
    EXPECT_EQ(check_connectivity(config(port.address())), c.expected) << c.label;
  }
  fs::remove_all(sysfs);  // no sysfs at all: still online
  EXPECT_EQ(check_connectivity(config(port.address())), NetworkStatus::Online);
}

TEST_F(ProbeTest, ClosedPortIsOfflineEvenWithWirelessUp) {
  add_interface("wlan0", "up", true);
  // Bound but not listening, the port refuses connects at once, and stays reserved so that nothing
  // else starts listening on it.
  LocalPort port(/*listening=*/false);
  EXPECT_EQ(check_connectivity(config(port.address())), NetworkStatus::Offline);
}

TEST_F(ProbeTest, UnreadableAddressIsOfflineWithAWarning) {
  test::LogCapture log;
  EXPECT_EQ(check_connectivity(config("nowhere")), NetworkStatus::Offline);
  EXPECT_NE(log.text().find("Dirección de sonda no válida: 'nowhere'"), std::string::npos);
}

// A listener whose accept queue is full: new connection attempts are
// dropped, so a connect to it waits until someone gives up.
class DroppingListener {
 public:
  // With a backlog of 0 Linux still queues one connection, so a single filler is enough and the
  // other three are spare.
  DroppingListener() : port_(/*listening=*/true, /*backlog=*/0) {
    for (int i = 0; i < 4; ++i) {
      // Non-blocking, since a blocking connect to the full queue would hang this constructor.
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr.sin_port = htons(port_.port());
      ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      fillers_.push_back(fd);
    }
    // connect may return before its handshake is done, and the queue has to be full before a test
    // probes it.
    std::this_thread::sleep_for(100ms);
  }
  ~DroppingListener() {
    for (int fd : fillers_) ::close(fd);
  }
  std::string address() const { return port_.address(); }

 private:
  LocalPort port_;
  std::vector<int> fillers_;
};

// The probe must give up at its time-out instead of waiting for the kernel.
TEST_F(ProbeTest, UnansweredConnectGivesUpAtTheTimeout) {
  DroppingListener listener;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(check_connectivity(config(listener.address())), NetworkStatus::Offline);
  const auto took = std::chrono::steady_clock::now() - start;
  // Shows that the probe waited rather than being refused, with 50 ms of slack below the 500 ms
  // time-out.
  EXPECT_GE(took, 450ms);
  EXPECT_LT(took, 5s);  // the kernel would wait minutes
}

// The shutdown grants the monitor's thread far less than a probe's time-out:
// a probe under way ends on the stop, and leaves no result and no warning.
TEST_F(ProbeTest, StopCutsAnUnansweredProbeShort) {
  DroppingListener listener;
  ProbeConfig slow = config(listener.address());
  // Far above the 5 s limits below, so only the stop can end a check in time.
  slow.timeout = 30s;
  auto monitor = make_network_monitor(slow);
  test::LogCapture log;
  std::jthread task([monitor](std::stop_token stop) { network_monitor_task(monitor, stop); });
  std::this_thread::sleep_for(200ms);  // the probe is waiting by now
  const auto start = std::chrono::steady_clock::now();
  task.request_stop();
  task.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);  // the probe's time-out is 30 s
  EXPECT_EQ(latest_network_status(*monitor), std::nullopt);
  EXPECT_EQ(log.text().find("Red offline detectada"), std::string::npos) << log.text();

  // The same for a direct check whose token is already signalled.
  std::stop_source stopped;
  stopped.request_stop();
  const auto direct = std::chrono::steady_clock::now();
  // A stopped check still returns Offline, so the value alone does not tell a stop from a dead
  // network; the monitor above stored nothing for its stop.
  EXPECT_EQ(check_connectivity(slow, stopped.get_token()), NetworkStatus::Offline);
  EXPECT_LT(std::chrono::steady_clock::now() - direct, 5s);
}

TEST_F(ProbeTest, MonitorKeepsTheLatestResultAndWarnsWhenOffline) {
  auto port = std::make_unique<LocalPort>();
  auto monitor = make_network_monitor(config(port->address()));
  // Set before the thread starts, as the loop reads it; short, because only a later round can
  // notice the closed port.
  monitor->period = 100ms;
  EXPECT_EQ(latest_network_status(*monitor), std::nullopt);

  test::LogCapture log;
  std::thread task([monitor] { network_monitor_task(monitor); });
  const auto wait_for = [&](NetworkStatus wanted) {
    for (int i = 0; i < 100 && latest_network_status(*monitor) != wanted; ++i)
      std::this_thread::sleep_for(20ms);
    return latest_network_status(*monitor) == wanted;
  };
  EXPECT_TRUE(wait_for(NetworkStatus::Online));
  port->close();
  EXPECT_TRUE(wait_for(NetworkStatus::Offline));
  // This thread was given no stop token, so this call is what ends the loop; without it the join
  // would hang.
  stop_network_monitor(*monitor);
  task.join();
  EXPECT_NE(log.text().find("⚠ Red offline detectada — pausando sync automáticamente"),
            std::string::npos);
}

TEST_F(ProbeTest, MonitorChecksAtOnceAndStopsWithoutWaitingForThePeriod) {
  LocalPort port;
  auto monitor = make_network_monitor(config(port.address()));
  // With an hour between rounds, a result within 100 polls of 10 ms must come from a check made
  // before the first wait, and a quick join from a stop that interrupts that wait.
  monitor->period = 1h;
  const auto start = std::chrono::steady_clock::now();
  std::jthread task([monitor](std::stop_token stop) { network_monitor_task(monitor, stop); });
  for (int i = 0; i < 100 && !latest_network_status(*monitor); ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(latest_network_status(*monitor), NetworkStatus::Online);
  task.request_stop();  // the owner's road: its stop token
  task.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

}  // namespace
}  // namespace vk
