#include "desktop_update/http_fetch.h"

#include <httplib.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>

namespace vk::update_http {

Result<UrlParts> split_url(std::string_view url) {
  const auto refuse = [&](std::string_view why) {
    return fail(fmt::format("dirección no admitida ({}): {}", why, url));
  };
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return refuse("sin esquema");
  const std::string_view scheme = url.substr(0, scheme_end);
  const std::string_view rest = url.substr(scheme_end + 3);
  const auto authority_end = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, authority_end);
  if (authority.empty()) return refuse("sin servidor");
  if (authority.find('@') != std::string_view::npos) return refuse("con credenciales");
  for (char c : authority)
    if (static_cast<unsigned char>(c) <= ' ' || c == '\\') return refuse("servidor no válido");
  if (scheme == "http") {
    const std::string_view host = authority.substr(0, authority.find(':'));
    if (host != "127.0.0.1") return refuse("se exige https");
  } else if (scheme != "https") {
    return refuse("se exige https");
  }
  std::string path = authority_end == std::string_view::npos
                         ? std::string("/")
                         : std::string(rest.substr(authority_end));
  if (auto hash = path.find('#'); hash != std::string::npos) path.erase(hash);
  if (path.empty() || path[0] != '/') path.insert(0, "/");
  for (char c : path)
    if (static_cast<unsigned char>(c) <= ' ') return refuse("ruta no válida");
  return UrlParts{std::string(scheme) + "://" + std::string(authority), std::move(path)};
}

std::expected<std::string, FetchFailure> get(std::string_view url, const FetchLimits& limits) {
  auto parts = split_url(url);
  if (!parts) return std::unexpected(FetchFailure{Stage::NoResponse, 0, parts.error()});

  httplib::Client client(parts->origin);
  client.set_connection_timeout(limits.connect);
  client.set_read_timeout(limits.read);
  client.set_write_timeout(limits.read);
  client.set_follow_location(false);

  // The overall limit: a watchdog closes the socket when it passes, which
  // ends a blocked read at once.
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false, timed_out = false;
  std::thread watchdog([&] {
    std::unique_lock lock(mutex);
    if (!finished.wait_for(lock, limits.total, [&] { return done; })) {
      timed_out = true;
      lock.unlock();
      client.stop();
    }
  });

  int status = 0;
  std::string body;
  auto result = client.Get(
      parts->path,
      [&](const httplib::Response& response) {
        status = response.status;
        return status >= 200 && status <= 299;
      },
      [&](const char* data, std::size_t size) {
        body.append(data, size);
        return true;
      });
  {
    std::lock_guard lock(mutex);
    done = true;
  }
  finished.notify_all();
  watchdog.join();

  const auto message = [&] {
    return timed_out ? fmt::format("tiempo de espera agotado ({} s)", limits.total.count())
                     : httplib::to_string(result.error());
  };
  if (status != 0 && (status < 200 || status > 299))
    return std::unexpected(FetchFailure{Stage::Status, status, {}});
  if (!result || timed_out) {
    if (status == 0) return std::unexpected(FetchFailure{Stage::NoResponse, 0, message()});
    return std::unexpected(FetchFailure{Stage::Body, status, message()});
  }
  return body;
}

}  // namespace vk::update_http
