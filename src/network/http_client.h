// The program's one HTTP client, for every outside service (release
// manifest and installers, Google and the account link, the providers'
// account look-ups, and what comes: AI providers, model downloads, the
// Telegram client). Its policies are options of each request:
//   - https only, except plain http to 127.0.0.1 (the fake servers of tests);
//     no credentials in the address; certificates checked against the
//     system's store;
//   - redirects are not followed unless asked, and each hop passes the same
//     address policy (the Authorization header never goes to another origin);
//   - connection, read and write time-outs (30 s each by default) and an
//     optional whole-request limit, which the client enforces itself;
//   - an optional limit on the size of the answer's body;
//   - a 2xx body streamed to a sink, with progress, for downloads, and a
//     request body read piece by piece as it is sent, for uploads;
//   - a stop token: another thread's request_stop() ends the request at once,
//     even one blocked on a silent server;
//   - headers and bodies are never logged, and the addresses the client logs
//     or puts in its errors have their keys and tokens masked.
// Every call blocks its thread until the request has ended.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/result.h"

namespace vk {

// ---- addresses and bodies ----------------------------------------------------

// The override in `env_name` when it is set and not empty, else `fallback`.
std::string service_url(const char* env_name, std::string_view fallback);

// `base` (a service address, maybe with a path of its own) followed by
// `path_and_query`, with one "/" between them.
std::string join_url(std::string_view base, std::string_view path_and_query);

using HttpFields = std::vector<std::pair<std::string, std::string>>;

// A request body that is read while it is sent and never held whole:
// `length` bytes in all, which `read` hands out from `offset` on into
// `buffer` (at most `size` bytes, returning how many, at least one). An
// error ends the request with that text. It may be asked again from 0 when
// a redirect repeats the request.
using HttpBodyReader =
    std::function<Result<std::size_t>(std::uint64_t offset, char* buffer, std::size_t size)>;
struct HttpBodyStream {
  std::uint64_t length = 0;
  HttpBodyReader read;
};

// `head`, then the first `size` bytes of the open file `fd` (read with
// pread, so its offset is not moved; the caller keeps it open until the
// request has ended), then `tail`. A file that ends early, or cannot be
// read, fails the request instead of sending a short body.
HttpBodyStream file_body(std::string head, int fd, std::uint64_t size, std::string tail);

// application/x-www-form-urlencoded, fields in the order given.
std::string form_encode(const HttpFields& fields);

// `url` fit to be logged: the values of query parameters that carry a key, a
// token, a secret or a code become "***", and so do bot tokens in the path
// ("/bot123:ABC/…") and credentials before an "@".
std::string redact_url(std::string_view url);

// ---- the request ---------------------------------------------------------------

enum class HttpMethod { Get, Post, Put, Patch, Delete };

std::string_view http_method_name(HttpMethod method);

struct HttpRequest {
  HttpMethod method = HttpMethod::Get;
  std::string url;  // "https://host[:port][/path][?query]"
  HttpFields headers;
  std::string body;
  // Sent in place of `body` when set.
  std::optional<HttpBodyStream> body_stream;
  std::string content_type;  // with a body
  // The path and query are already percent-encoded and go out byte for
  // byte; otherwise the client re-encodes the query's reserved characters.
  bool url_encoded = false;
};

HttpRequest http_get(std::string url);
// A body that is JSON text, as "application/json".
HttpRequest http_json(HttpMethod method, std::string url, std::string json_text);
// A POST of form fields, as "application/x-www-form-urlencoded".
HttpRequest http_form(std::string url, const HttpFields& fields);
// Adds "Authorization: Bearer {token}".
void add_bearer(HttpRequest& request, std::string_view token);

// ---- the options -------------------------------------------------------------------

inline constexpr std::chrono::milliseconds kHttpDefaultTimeout = std::chrono::seconds(30);

// Takes each piece of a 2xx body as it arrives; false ends the request.
using HttpSink = std::function<bool(std::string_view piece)>;
// Bytes of the body received so far, and the announced length (0 when the
// server did not say).
using HttpProgress = std::function<void(std::uint64_t received, std::uint64_t total)>;

struct HttpOptions {
  std::chrono::milliseconds connect_timeout = kHttpDefaultTimeout;
  std::chrono::milliseconds read_timeout = kHttpDefaultTimeout;  // silence between two reads
  std::chrono::milliseconds write_timeout = kHttpDefaultTimeout;
  // The whole request, redirects included; none by default.
  std::optional<std::chrono::milliseconds> total_timeout;
  bool follow_redirects = false;
  int max_redirects = 5;
  // A longer body (announced or received) ends the request.
  std::optional<std::uint64_t> max_body_bytes;
  // When set, a 2xx body goes here and the reply's body stays empty; the
  // bodies of other statuses are still kept in the reply.
  HttpSink sink;
  HttpProgress progress;
  std::stop_token stop;
};

// Default options but for the waits: `connect` to set up the connection,
// `transfer` of silence in a read or a write.
HttpOptions http_waits(std::chrono::milliseconds connect, std::chrono::milliseconds transfer);
// Default options but for the stop token.
HttpOptions http_stopping_on(std::stop_token stop);

// ---- the answer ---------------------------------------------------------------------

struct HttpReply {
  int status = 0;
  std::string reason;  // the status line's phrase, such as "Unauthorized"
  HttpFields headers;
  std::string body;
  bool ok() const { return status >= 200 && status <= 299; }
  // The first header of that name (any case); empty when absent.
  std::string header(std::string_view name) const;
};

enum class HttpFailure {
  Refused,    // the address (or a redirect's) breaks the policy; nothing was sent
  Transport,  // connection, TLS, read or write failed (the body stream's too)
  TooLarge,   // the body passed max_body_bytes
  SinkStopped,
  TooManyRedirects,
  TimedOut,   // total_timeout passed
  Cancelled,  // the stop token was signalled
};

struct HttpError {
  HttpFailure kind = HttpFailure::Transport;
  int status = 0;  // the status when it had arrived before the failure, else 0
  std::string message;
};

using HttpResult = std::expected<HttpReply, HttpError>;

// The reply, whatever its status (a 3xx too, unless redirects are followed).
HttpResult http_send(const HttpRequest& request, const HttpOptions& options = {});
// The same with a failure told only by its text.
Result<HttpReply> http_send_text(const HttpRequest& request, const HttpOptions& options = {});

}  // namespace vk
