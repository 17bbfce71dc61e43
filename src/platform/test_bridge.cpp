// The test bridge's HTTP server: assets, /ipc/invoke, /ipc/pick_folder and
// the /ipc/events long-poll.
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <httplib.h>

#include "lib/logging.h"
#include "platform/bridge_protocol.h"
#include "platform/test_bridge.h"

namespace vk {

namespace {

constexpr std::string_view kTarget = "zadurivud_ivo::platform::test_bridge";
// 8 MiB; the server refuses a larger request body before a handler sees it.
constexpr std::size_t kMaxBody = 8 * 1024 * 1024;

// get_header_value gives an empty string for a missing header. Returning nullopt keeps "not sent"
// apart from "sent empty", which matters for Origin: check_bridge_request skips that test only
// when the header is absent.
std::optional<std::string> header(const httplib::Request& req, const char* name) {
  if (!req.has_header(name)) return std::nullopt;
  return req.get_header_value(name);
}

// One pending call's answer, waited for by the HTTP thread that took it.
struct PendingReply {
  std::mutex mutex;
  std::condition_variable ready;
  // Empty until the call answers. The waiter tests this field rather than relying on the signal
  // alone, so an answer that comes before the wait begins is not lost.
  std::optional<std::string> reply;
};

}  // namespace

struct TestBridge::Impl {
  TestBridgeOptions options;
  // The token and the options are settled by start() before the server thread exists and only read
  // afterwards, so handlers use them without the mutex.
  std::string token;
  httplib::Server server;
  std::thread thread;

  // Set when stopping, so calls that will never be answered (the window
  // loop is gone) let their HTTP threads go.
  std::mutex mutex;
  std::condition_variable stopping_changed;
  bool stopping = false;

  httplib::Server::HandlerResponse check(const httplib::Request& req, httplib::Response& res);
  void serve_asset(const httplib::Request& req, httplib::Response& res);
  void invoke(const httplib::Request& req, httplib::Response& res);
  void pick_folder(httplib::Response& res);
  void events(const httplib::Request& req, httplib::Response& res);
  void install_routes();
};

// Handled ends the request here with the refusal already written; Unhandled lets the server go on
// to the matching route.
httplib::Server::HandlerResponse TestBridge::Impl::check(const httplib::Request& req,
                                                         httplib::Response& res) {
  // Only a GET outside /ipc/ may prove itself with ?token=. A poll of /ipc/events with the token
  // in its query still needs the bearer header or the cookie.
  bool page_load = req.method == "GET" && !req.path.starts_with("/ipc/");
  BridgeRequestHeaders headers{
      .host = req.get_header_value("Host"),
      .origin = header(req, "Origin"),
      .authorization = header(req, "Authorization"),
      .cookie = header(req, "Cookie"),
      .token_param = req.has_param("token") ? std::optional(req.get_param_value("token"))
                                            : std::nullopt,
  };
  BridgeVerdict verdict = check_bridge_request(headers, options.address, token, page_load);
  if (verdict.status != 0) {
    res.status = verdict.status;
    res.set_content(verdict.status == 403 ? "Forbidden" : "Unauthorized", "text/plain");
    return httplib::Server::HandlerResponse::Handled;
  }
  // A page opened with ?token= gets the cookie, so the scripts, styles and /ipc/ calls it asks for
  // next pass without the token in their addresses. A load that came in on the cookie is not given
  // it again.
  if (page_load && (verdict.auth == BridgeAuth::Query || verdict.auth == BridgeAuth::Bearer)) {
    res.set_header("Set-Cookie", bridge_cookie(token));
  }
  return httplib::Server::HandlerResponse::Unhandled;
}

void TestBridge::Impl::serve_asset(const httplib::Request& req, httplib::Response& res) {
  // Without an asset table every path ends as a 404.
  const Asset* asset = options.assets ? options.assets->find(asset_path_of(req.target)) : nullptr;
  if (asset == nullptr) {
    res.status = 404;
    res.set_content("Not found", "text/plain");
    return;
  }
  res.set_header("Content-Security-Policy", std::string(kAssetCsp));
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_header("Cache-Control", "no-store");
  res.set_content(asset->bytes, asset->content_type.c_str());
}

void TestBridge::Impl::invoke(const httplib::Request& req, httplib::Response& res) {
  auto request = parse_invoke_body(req.body);
  if (!request) {
    res.status = 400;
    res.set_content(reply_error(request.error()), "application/json");
    return;
  }
  // Shared between this thread and the call: after a stop this function may return while the call
  // is still queued, and a late answer must still find a live mutex to lock.
  auto pending = std::make_shared<PendingReply>();
  auto deliver = [pending](std::string reply) {
    {
      std::lock_guard lock(pending->mutex);
      pending->reply = std::move(reply);
    }
    pending->ready.notify_all();
  };
  // Meant to run once: args is moved onward, so a second run would pass on a moved-from value.
  auto call = [this, cmd = std::move(request->cmd), args = std::move(request->args),
               deliver]() mutable {
    invoke_for_page(*options.dispatcher, cmd, std::move(args), deliver);
  };
  if (options.post_to_main) {
    options.post_to_main(std::move(call));
  } else {
    call();
  }
  // Locked only now. An inline call() may run deliver on this very thread, and deliver takes the
  // same mutex, so holding it earlier would deadlock. If the answer is already there, the loop
  // below is skipped.
  std::unique_lock lock(pending->mutex);
  // Woken by the answer, or checked again every so often for a stop.
  while (!pending->reply) {
    // The destructor sets stopping without signalling this condition, so the 200 ms limit is what
    // bounds how long a stop can go unnoticed.
    pending->ready.wait_for(lock, std::chrono::milliseconds(200));
    std::lock_guard stop_lock(mutex);
    if (stopping) break;
  }
  // Tests the answer, not the stop flag: a reply that arrived in the same round as the stop is
  // still sent.
  if (!pending->reply) {
    res.status = 503;
    res.set_content(reply_error("El programa se está cerrando"), "application/json");
    return;
  }
  res.set_content(*pending->reply, "application/json");
}

void TestBridge::Impl::pick_folder(httplib::Response& res) {
  const char* chosen = std::getenv(std::string(kTestPickFolderEnv).c_str());
  // An unset variable answers null, a set one its text as a JSON string. The environment may hold
  // bytes that are not UTF-8, on which a plain dump() would throw; the replace handler substitutes
  // them instead.
  res.set_content(chosen == nullptr ? reply_value("null") : reply_value(Json(chosen).dump(-1, ' ', false, Json::error_handler_t::replace)),
                  "application/json");
}

void TestBridge::Impl::events(const httplib::Request& req, httplib::Response& res) {
  std::uint64_t after = 0;
  std::string text = req.get_param_value("after");
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), after);
  // The whole text must be an unsigned number: "12x" stops at the x, "-1" does not parse, and a
  // missing parameter arrives as an empty string.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    res.status = 400;
    res.set_content(reply_error("\"after\" debe ser un número"), "application/json");
    return;
  }
  // Holds this HTTP thread for up to poll_timeout. When the time runs out with nothing new, the
  // batch is empty and next equals `after`, so the page simply asks again with the same number.
  EventBatch batch = options.events->wait_after(after, options.poll_timeout);
  Json events = Json::array();
  for (HubEvent& event : batch.events) {
    // The batch holds copies of the hub's events, so moving out of it leaves the hub intact for
    // other pages.
    events.push_back({{"name", std::move(event.name)}, {"payload", std::move(event.payload)}});
  }
  Json body = {{"next", batch.next}, {"events", std::move(events)}};
  res.set_content(body.dump(-1, ' ', false, Json::error_handler_t::replace), "application/json");
}

void TestBridge::Impl::install_routes() {
  server.set_payload_max_length(kMaxBody);
  // The library's default adds SO_REUSEPORT, which would let a second
  // listener share the port and take part of the page's requests; the
  // bridge wants the port to itself, or an error.
  server.set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  // Runs ahead of route matching, so assets and /ipc/ calls alike pass through check first.
  server.set_pre_routing_handler(
      [this](const httplib::Request& req, httplib::Response& res) { return check(req, res); });
  server.Post("/ipc/invoke",
              [this](const httplib::Request& req, httplib::Response& res) { invoke(req, res); });
  server.Post("/ipc/pick_folder",
              [this](const httplib::Request&, httplib::Response& res) { pick_folder(res); });
  server.Get("/ipc/events",
             [this](const httplib::Request& req, httplib::Response& res) { events(req, res); });
  // Must stay the last GET route: patterns are tried in the order they were added, and this one
  // also matches /ipc/events.
  server.Get("/.*", [this](const httplib::Request& req, httplib::Response& res) {
    serve_asset(req, res);
  });
}

TestBridge::TestBridge(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<TestBridge>> TestBridge::start(TestBridgeOptions options) {
  if (options.dispatcher == nullptr) return fail("Puente de pruebas sin dispatcher");
  if (options.address.host != "127.0.0.1") return fail("El puente de pruebas solo escucha en 127.0.0.1");
  // The poll handler and the destructor use the hub without a null test, so there has to be one.
  if (!options.events) options.events = std::make_shared<EventHub>();
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  auto token = new_bridge_token();
  if (!token) return fail(token.error());
  impl->token = std::move(*token);
  // Written before the port is opened, so whoever manages to connect can already read the token of
  // this run.
  if (auto written = write_token_file(impl->options.token_file, impl->token); !written) {
    return fail(written.error());
  }
  impl->install_routes();
  // A reference into the stored options, not a copy: the port chosen below becomes the one check
  // expects in Host and the one address() reports.
  TestBridgeAddress& address = impl->options.address;
  if (address.port == 0) {
    address.port = impl->server.bind_to_any_port(address.host);
    if (address.port <= 0) return fail("Puente de pruebas: no se pudo abrir un puerto en 127.0.0.1");
  } else if (!impl->server.bind_to_port(address.host, address.port)) {
    return fail(fmt::format("Puente de pruebas: no se pudo escuchar en {}", address.authority()));
  }
  // The thread keeps a plain pointer. Moving the unique_ptr into the TestBridge below does not
  // move the Impl itself, and the destructor joins the thread before the Impl goes away.
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] { raw->server.listen_after_bind(); });
  // stop() is a no-op until the loop runs, so wait for it: a bridge
  // stopped right after starting would otherwise never end.
  while (!impl->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  log_info(kTarget, "Puente de pruebas escuchando en http://{}", address.authority());
  return std::unique_ptr<TestBridge>(new TestBridge(std::move(impl)));
}

// The order matters: handlers blocked in invoke or in a poll are released first, through the flag
// and the closed hub. The listening loop waits for its running handlers before it returns, so the
// join would otherwise last as long as they do.
TestBridge::~TestBridge() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->options.events->close();
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

const TestBridgeAddress& TestBridge::address() const { return impl_->options.address; }

}  // namespace vk
