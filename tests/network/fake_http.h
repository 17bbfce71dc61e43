// A loopback HTTP server standing in for Google and the other services in
// tests: canned replies per method and path, and a record of every request.
#pragma once

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vk::test {

struct SeenRequest {
  std::string method;
  std::string path;   // without the query
  std::string query;  // the raw query as sent, without "?"
  std::string body;
  std::string authorization;
  std::string content_type;
};

class FakeHttpServer {
 public:
  // On a free port of `host`, a loopback address ("127.0.0.1" or "::1").
  explicit FakeHttpServer(std::string host = "127.0.0.1") : host_(std::move(host)) {
    port_ = server_.bind_to_any_port(host_);
    if (port_ <= 0) return;
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~FakeHttpServer() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  // False when the address could not be bound (a machine without IPv6).
  bool listening() const { return port_ > 0; }
  int port() const { return port_; }
  std::string url() const {
    const bool v6 = host_.find(':') != std::string::npos;
    return "http://" + (v6 ? "[" + host_ + "]" : host_) + ":" + std::to_string(port_);
  }

  // Answers `method` ("GET"/"POST"/"PATCH") on `path` with `status` and `body`.
  void reply(const std::string& method, const std::string& path, int status, std::string body,
             std::string content_type = "application/json") {
    auto handler = [this, status, body, content_type](const httplib::Request& req,
                                                      httplib::Response& res) {
      record(req);
      res.status = status;
      res.set_content(body, content_type.c_str());
    };
    route(method, path, std::move(handler));
  }

  // Answers with whatever `respond` makes of the request.
  void on(const std::string& method, const std::string& path,
          std::function<void(const httplib::Request&, httplib::Response&)> respond) {
    auto handler = [this, respond](const httplib::Request& req, httplib::Response& res) {
      record(req);
      respond(req, res);
    };
    route(method, path, std::move(handler));
  }

  std::vector<SeenRequest> requests() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  void route(const std::string& method, const std::string& path, httplib::Server::Handler handler) {
    if (method == "GET")
      server_.Get(path, std::move(handler));
    else if (method == "PATCH")
      server_.Patch(path, std::move(handler));
    else
      server_.Post(path, std::move(handler));
  }

  void record(const httplib::Request& req) {
    SeenRequest seen{req.method,
                     req.path,
                     {},
                     req.body,
                     req.get_header_value("Authorization"),
                     req.get_header_value("Content-Type")};
    auto q = req.target.find('?');
    if (q != std::string::npos) seen.query = req.target.substr(q + 1);
    std::lock_guard lock(mutex_);
    seen_.push_back(std::move(seen));
  }

  std::string host_;
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mutex_;
  std::vector<SeenRequest> seen_;
};

// An address on which nothing listens: a loopback port that was free a
// moment ago (bound, never listened on, closed).
inline std::string closed_loopback_url() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
}

}  // namespace vk::test
