// `http_send`: one library client per hop, a watchdog for the stop token and
// the whole-request limit, and the body kept, limited or streamed.
#include "network/http_client.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <exception>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "lib/logging.h"
#include "network/http_internal.h"

namespace vk {
namespace {

using namespace std::chrono_literals;
using http_detail::Target;

constexpr std::string_view kTarget = "zadurivud_ivo::network::http";

enum class Ended { No, TimedOut, Cancelled };

constexpr std::size_t kBodyPiece = 64 * 1024;

std::string duration_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{} s", d.count() / 1000);
  return fmt::format("{} ms", d.count());
}

// Ends the request in progress when the stop token is signalled or the whole
// request's time is up. The library's stop() only reaches a request whose
// connection is set up, so it is repeated until the request has ended.
class Watchdog {
 public:
  Watchdog(const HttpOptions& options) {
    if (!options.total_timeout && !options.stop.stop_possible()) return;
    std::optional<std::chrono::steady_clock::time_point> deadline;
    if (options.total_timeout) deadline = std::chrono::steady_clock::now() + *options.total_timeout;
    thread_ = std::thread([this, deadline, stop = options.stop] { watch(deadline, stop); });
  }
  ~Watchdog() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // The client of the hop in progress; null between hops.
  void attach(httplib::ClientImpl* client) {
    std::lock_guard lock(mutex_);
    client_ = client;
  }
  Ended ended() const { return ended_.load(); }

 private:
  void watch(std::optional<std::chrono::steady_clock::time_point> deadline, std::stop_token stop) {
    std::unique_lock lock(mutex_);
    const auto finished = [this] { return done_; };
    const bool done = deadline ? wake_.wait_until(lock, stop, *deadline, finished)
                               : wake_.wait(lock, stop, finished);
    if (done) return;
    ended_ = stop.stop_requested() ? Ended::Cancelled : Ended::TimedOut;
    while (!done_) {
      if (client_ != nullptr) client_->stop();
      wake_.wait_for(lock, 20ms, finished);
    }
  }

  std::mutex mutex_;
  std::condition_variable_any wake_;
  bool done_ = false;
  httplib::ClientImpl* client_ = nullptr;
  std::atomic<Ended> ended_{Ended::No};
  std::thread thread_;
};

bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

struct Hop {
  HttpReply reply;
  bool redirect = false;  // a redirect to follow: its body was dropped
  bool too_large = false;
  bool sink_stopped = false;
  bool certificate_refused = false;  // by the handshake's own check
  std::string body_error;            // the body stream's failure
  httplib::Error error = httplib::Error::Success;
  std::string exception;
};

// An IP address's own bytes as a certificate's entries hold them, 16 for
// IPv6 and 4 for IPv4; none for a name.
std::optional<std::vector<unsigned char>> address_bytes(const std::string& host) {
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1)
    return std::vector<unsigned char>(std::begin(v6.s6_addr), std::end(v6.s6_addr));
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) != 1) return std::nullopt;
  const auto* bytes = reinterpret_cast<const unsigned char*>(&v4.s_addr);
  return std::vector<unsigned char>(bytes, bytes + sizeof v4.s_addr);
}

// Notes in the hop (the context's application data) that the handshake
// refused the server's certificate.
int note_refusal(int preverify_ok, X509_STORE_CTX* store) {
  if (preverify_ok == 1) return 1;
  const auto* ssl = static_cast<const SSL*>(
      X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  if (ssl != nullptr) {
    if (auto* hop = static_cast<Hop*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl))))
      hop->certificate_refused = true;
  }
  return 0;
}

// A server reached by its IP address is checked by OpenSSL in the handshake
// itself: the chain against the trusted authorities, and the address, as
// its own 4 or 16 bytes, against the certificate's IP entries. The library's
// check would compare 16 bytes of every entry, a 4-byte one too. False when
// the check cannot be set up (nothing is sent then).
bool check_address_in_handshake(httplib::SSLClient& client,
                                const std::vector<unsigned char>& address, Hop& hop) {
  SSL_CTX* context = client.ssl_context();
  if (context == nullptr || SSL_CTX_set_default_verify_paths(context) != 1 ||
      X509_VERIFY_PARAM_set1_ip(SSL_CTX_get0_param(context), address.data(), address.size()) != 1)
    return false;
  SSL_CTX_set_app_data(context, &hop);
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER, note_refusal);
  client.enable_server_certificate_verification(false);
  return true;
}

Hop send_once(const HttpRequest& request, const Target& target, const HttpOptions& options,
              Watchdog& watchdog) {
  Hop hop;
  // The client is made from the address's parts as the policy read them,
  // never from its text, which the library would read on its own.
  std::unique_ptr<httplib::ClientImpl> made;
  std::optional<std::vector<unsigned char>> address;
  if (target.scheme == "https") {
    auto tls = std::make_unique<httplib::SSLClient>(target.host, target.port);
    address = address_bytes(target.host);
    if (tls->is_valid() && address && !check_address_in_handshake(*tls, *address, hop)) {
      hop.error = httplib::Error::SSLLoadingCerts;
      return hop;
    }
    made = std::move(tls);
  } else {
    made = std::make_unique<httplib::ClientImpl>(target.host, target.port);
  }
  httplib::ClientImpl& client = *made;
  if (!client.is_valid()) {
    hop.error = httplib::Error::Connection;
    return hop;
  }
  // A host name keeps the library's check, of the chain and of the name.
  if (!address) client.enable_server_certificate_verification(true);
  client.set_connection_timeout(options.connect_timeout);
  client.set_read_timeout(options.read_timeout);
  client.set_write_timeout(options.write_timeout);
  client.set_follow_location(false);
  if (request.url_encoded) client.set_url_encode(false);

  httplib::Request req;
  req.method = std::string(http_method_name(request.method));
  req.path = target.path;
  for (const auto& [name, value] : request.headers) req.headers.emplace(name, value);
  // The library would name an IPv6 host on its default port without brackets.
  if (!req.has_header("Host")) req.headers.emplace("Host", target.authority);
  if (!request.content_type.empty()) req.headers.emplace("Content-Type", request.content_type);
  // One buffer for the whole body: the library asks for it piece by piece.
  std::string piece;
  if (request.body_stream) {
    req.content_length_ = request.body_stream->length;
    req.content_provider_ = [&](std::size_t offset, std::size_t length, httplib::DataSink& out) {
      if (watchdog.ended() != Ended::No) return false;
      piece.resize(std::min<std::size_t>(length, kBodyPiece));
      auto got = request.body_stream->read(offset, piece.data(), piece.size());
      if (got && (*got == 0 || *got > piece.size())) got = fail("cuerpo de la petición no válido");
      if (!got) {
        hop.body_error = std::move(got.error());
        return false;
      }
      return out.write(piece.data(), *got);
    };
  } else {
    req.body = request.body;
  }

  std::uint64_t received = 0;
  std::uint64_t announced = 0;
  bool to_sink = false;
  req.response_handler = [&](const httplib::Response& response) {
    hop.reply.status = response.status;
    hop.reply.reason = response.reason;
    for (const auto& [name, value] : response.headers) hop.reply.headers.emplace_back(name, value);
    hop.redirect =
        options.follow_redirects && is_redirect(response.status) && response.has_header("Location");
    to_sink = options.sink && hop.reply.ok();
    if (response.has_header("Content-Length")) {
      announced = response.get_header_value<std::uint64_t>("Content-Length");
      if (options.max_body_bytes && announced > *options.max_body_bytes) {
        hop.too_large = true;
        return false;
      }
    }
    return watchdog.ended() == Ended::No;
  };
  req.content_receiver = [&](const char* data, std::size_t size, std::uint64_t, std::uint64_t) {
    if (watchdog.ended() != Ended::No) return false;
    received += size;
    if (options.max_body_bytes && received > *options.max_body_bytes) {
      hop.too_large = true;
      return false;
    }
    if (hop.redirect) return true;
    if (to_sink) {
      if (!options.sink(std::string_view(data, size))) {
        hop.sink_stopped = true;
        return false;
      }
    } else {
      hop.reply.body.append(data, size);
    }
    if (options.progress) options.progress(received, announced);
    return true;
  };

  watchdog.attach(&client);
  try {
    auto result = client.send(req);
    hop.error = result.error();
  } catch (const std::exception& e) {
    hop.exception = e.what();
  }
  watchdog.attach(nullptr);
  // The handshake ended on the certificate: said as the library says it of
  // a name.
  if (hop.certificate_refused && hop.error == httplib::Error::SSLConnection)
    hop.error = httplib::Error::SSLServerVerification;
  return hop;
}

HttpError failure(const Hop& hop, const HttpOptions& options, Ended ended) {
  const int status = hop.reply.status > 0 ? hop.reply.status : 0;
  switch (ended) {
    case Ended::TimedOut:
      return {HttpFailure::TimedOut, status,
              fmt::format("tiempo de espera agotado ({})", duration_text(*options.total_timeout))};
    case Ended::Cancelled:
      return {HttpFailure::Cancelled, status, "petición cancelada"};
    case Ended::No:
      break;
  }
  if (hop.too_large)
    return {HttpFailure::TooLarge, status,
            fmt::format("respuesta demasiado grande (más de {} bytes)", *options.max_body_bytes)};
  if (hop.sink_stopped) return {HttpFailure::SinkStopped, status, "descarga interrumpida"};
  if (!hop.body_error.empty()) return {HttpFailure::Transport, status, hop.body_error};
  if (!hop.exception.empty()) return {HttpFailure::Transport, status, hop.exception};
  return {HttpFailure::Transport, status, httplib::to_string(hop.error)};
}

// Turns `request` into the redirect's next request: the new address (under
// the same policy), no credentials for another origin, and a GET after 303.
Result<void> follow(HttpRequest& request, const Target& from, const HttpReply& reply) {
  std::string next = http_detail::resolve_location(from, reply.header("Location"));
  auto target = http_detail::split_url(next);
  if (!target) return fail(target.error());
  if (target->origin != from.origin)
    std::erase_if(request.headers, [](const auto& header) {
      return same_name(header.first, "Authorization") || same_name(header.first, "Cookie");
    });
  if (reply.status == 303 && request.method != HttpMethod::Get) {
    request.method = HttpMethod::Get;
    request.body.clear();
    request.body_stream.reset();
    request.content_type.clear();
  }
  request.url = std::move(next);
  return {};
}

}  // namespace

std::string_view http_method_name(HttpMethod method) {
  switch (method) {
    case HttpMethod::Get:
      return "GET";
    case HttpMethod::Post:
      return "POST";
    case HttpMethod::Put:
      return "PUT";
    case HttpMethod::Patch:
      return "PATCH";
    case HttpMethod::Delete:
      return "DELETE";
  }
  return "GET";
}

HttpRequest http_get(std::string url) {
  HttpRequest request;
  request.url = std::move(url);
  return request;
}

HttpRequest http_json(HttpMethod method, std::string url, std::string json_text) {
  HttpRequest request;
  request.method = method;
  request.url = std::move(url);
  request.body = std::move(json_text);
  request.content_type = "application/json";
  return request;
}

HttpRequest http_form(std::string url, const HttpFields& fields) {
  HttpRequest request;
  request.method = HttpMethod::Post;
  request.url = std::move(url);
  request.body = form_encode(fields);
  request.content_type = "application/x-www-form-urlencoded";
  return request;
}

HttpOptions http_waits(std::chrono::milliseconds connect, std::chrono::milliseconds transfer) {
  HttpOptions options;
  options.connect_timeout = connect;
  options.read_timeout = transfer;
  options.write_timeout = transfer;
  return options;
}

HttpOptions http_stopping_on(std::stop_token stop) {
  HttpOptions options;
  options.stop = std::move(stop);
  return options;
}

void add_bearer(HttpRequest& request, std::string_view token) {
  request.headers.emplace_back("Authorization", fmt::format("Bearer {}", token));
}

std::string HttpReply::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (same_name(key, name)) return value;
  return {};
}

HttpResult http_send(const HttpRequest& request, const HttpOptions& options) {
  if (options.stop.stop_requested()) {
    log_debug(kTarget, "HTTP {} {}: petición cancelada", http_method_name(request.method),
              redact_url(request.url));
    return std::unexpected(HttpError{HttpFailure::Cancelled, 0, "petición cancelada"});
  }
  Watchdog watchdog(options);
  HttpRequest current = request;
  for (int hops = 0;; ++hops) {
    auto target = http_detail::split_url(current.url);
    if (!target) {
      log_debug(kTarget, "HTTP {} rechazada: {}", http_method_name(current.method), target.error());
      return std::unexpected(HttpError{HttpFailure::Refused, 0, target.error()});
    }
    const std::string shown = redact_url(current.url);
    const auto failed = [&](const Hop& hop, Ended ended) {
      HttpError error = failure(hop, options, ended);
      log_debug(kTarget, "HTTP {} {}: {}", http_method_name(current.method), shown, error.message);
      return std::unexpected(std::move(error));
    };
    if (const Ended ended = watchdog.ended(); ended != Ended::No) return failed(Hop{}, ended);
    // Nothing the library throws (its client's constructor reads the
    // address on its own) leaves the call: it ends as this hop's failure.
    Hop hop;
    try {
      hop = send_once(current, *target, options, watchdog);
    } catch (const std::exception& e) {
      watchdog.attach(nullptr);
      hop.exception = e.what();
    } catch (...) {
      watchdog.attach(nullptr);
      hop.exception = "error desconocido del cliente HTTP";
    }
    if (hop.error != httplib::Error::Success || !hop.exception.empty())
      return failed(hop, watchdog.ended());
    log_debug(kTarget, "HTTP {} {} → {}", http_method_name(current.method), shown,
              hop.reply.status);
    if (!hop.redirect) return std::move(hop.reply);

    if (hops >= options.max_redirects)
      return std::unexpected(
          HttpError{HttpFailure::TooManyRedirects, hop.reply.status,
                    fmt::format("demasiadas redirecciones (más de {})", options.max_redirects)});
    if (auto moved = follow(current, *target, hop.reply); !moved) {
      log_debug(kTarget, "HTTP redirección rechazada: {}", moved.error());
      return std::unexpected(HttpError{HttpFailure::Refused, hop.reply.status, moved.error()});
    }
  }
}

Result<HttpReply> http_send_text(const HttpRequest& request, const HttpOptions& options) {
  auto reply = http_send(request, options);
  if (!reply) return fail(std::move(reply.error().message));
  return std::move(*reply);
}

}  // namespace vk
