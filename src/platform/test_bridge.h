// The test bridge: when VELTRIMAK_TEST_BRIDGE names 127.0.0.1:PORT, the
// embedded assets and the page bridge (commands, events, folder picker)
// are also served over HTTP on that address, for browser tests. Every
// request needs the random token written to `test-bridge-token` (0600) in
// the data folder; Host and Origin must name that address.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "commands/dispatcher.h"
#include "lib/result.h"
#include "platform/assets.h"
#include "platform/event_hub.h"

namespace vk {

inline constexpr std::string_view kTestBridgeEnv = "VELTRIMAK_TEST_BRIDGE";
inline constexpr std::string_view kTestPickFolderEnv = "VELTRIMAK_TEST_PICK_FOLDER";
inline constexpr std::string_view kTestBridgeTokenFile = "test-bridge-token";

struct TestBridgeAddress {
  std::string host = "127.0.0.1";
  int port = 0;

  std::string authority() const;  // "127.0.0.1:PORT", what Host must say
  std::string origin() const;     // "http://127.0.0.1:PORT"
};

// Only "127.0.0.1:PORT" with PORT 1…65535; no other host, ever.
Result<TestBridgeAddress> parse_test_bridge_address(std::string_view text);
// Nothing when the variable is unset or empty; an error when it names
// anything but a 127.0.0.1 address.
Result<std::optional<TestBridgeAddress>> test_bridge_address_from_env();

// 32 random bytes as 64 lower-case hex digits.
Result<std::string> new_bridge_token();
// Writes `token` to `path` with mode 0600 (replacing any earlier file whole).
Result<void> write_token_file(const std::filesystem::path& path, const std::string& token);

// How a request proved itself; decides whether the answer sets the cookie.
enum class BridgeAuth { None, Cookie, Bearer, Query };

struct BridgeRequestHeaders {
  std::string host;
  std::optional<std::string> origin;
  std::optional<std::string> authorization;
  std::optional<std::string> cookie;
  std::optional<std::string> token_param;  // the page load's ?token=
};

// 403 when Host or Origin name another address, 401 without a token
// (the query token counts only when `page_load`), 0 when accepted.
struct BridgeVerdict {
  int status = 0;
  BridgeAuth auth = BridgeAuth::None;
};
BridgeVerdict check_bridge_request(const BridgeRequestHeaders& headers,
                                   const TestBridgeAddress& address, std::string_view token,
                                   bool page_load);

// "vk_token=<token>; HttpOnly; SameSite=Strict; Path=/"
std::string bridge_cookie(std::string_view token);

struct TestBridgeOptions {
  TestBridgeAddress address;  // port 0: any free port (tests)
  AssetTablePtr assets;
  const Dispatcher* dispatcher = nullptr;  // outlives the bridge
  EventHubPtr events;
  std::filesystem::path token_file;
  // Where a call runs: the window thread in the program; inline when empty.
  std::function<void(std::function<void()>)> post_to_main;
  std::chrono::milliseconds poll_timeout{25000};
};

class TestBridge {
 public:
  // Writes the token file, binds and starts serving on a thread of its own.
  static Result<std::unique_ptr<TestBridge>> start(TestBridgeOptions options);
  ~TestBridge();  // stops serving; waiting polls and calls are released
  TestBridge(const TestBridge&) = delete;
  TestBridge& operator=(const TestBridge&) = delete;

  const TestBridgeAddress& address() const;

  struct Impl;

 private:
  explicit TestBridge(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vk
