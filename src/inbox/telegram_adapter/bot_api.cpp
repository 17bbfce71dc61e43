// The Bot API client over the program's HTTP client.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "inbox/telegram_adapter/telegram_adapter.h"
#include "lib/files.h"
#include "lib/path_text.h"
#include "lib/text.h"
#include "lib/uuid.h"
#include "network/http_client.h"
#include "network/reply_limits.h"

namespace vk::telegram {

namespace {

// These limits are shared by method calls and downloads. No body size limit is set here because a
// download's body goes to a file; method_options adds one for replies held in memory.
HttpOptions bot_options(std::stop_token stop) {
  HttpOptions options = http_waits(kBotConnectTimeout, kBotTransferTimeout);
  options.stop = std::move(stop);
  return options;
}

std::string_view parse_mode_text(ParseMode mode) {
  switch (mode) {
    case ParseMode::MarkdownV2: return "MarkdownV2";
    case ParseMode::Markdown: return "Markdown";
    case ParseMode::None: break;
  }
  // None reads as empty text, which put_parse_mode never sends: it leaves the field out of the
  // request altogether.
  return {};
}

// Each keyboard row becomes one array of button objects, so two rows of one button give
// {"inline_keyboard":[[{...}],[{...}]]}. An empty keyboard still yields the field with an empty
// array, which in an edit takes the buttons off the message.
Json keyboard_json(const InlineKeyboard& keyboard) {
  Json rows = Json::array();
  for (const auto& row : keyboard) {
    Json buttons = Json::array();
    for (const InlineButton& b : row) buttons.push_back({{"text", b.text}, {"callback_data", b.data}});
    rows.push_back(std::move(buttons));
  }
  return Json{{"inline_keyboard", std::move(rows)}};
}

void put_parse_mode(Json& params, ParseMode mode) {
  if (mode != ParseMode::None) params["parse_mode"] = std::string(parse_mode_text(mode));
}

std::string dump(const Json& value) {
  // With the replace handler, bytes that are not valid UTF-8, as a file name may hold, become
  // U+FFFD. The default handler would throw instead.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The API's own word for a refusal: its "description", else the status.
std::string api_failure(const HttpReply& reply, const Json* body) {
  if (body != nullptr && body->is_object()) {
    auto it = body->find("description");
    if (it != body->end() && it->is_string()) return it->get<std::string>();
  }
  // A 2xx status without a description means the body was not the expected JSON, and "HTTP 200 OK"
  // would read as a success. Other statuses are reported as they stand, for example "HTTP 502 Bad
  // Gateway".
  if (reply.ok()) return "respuesta no válida de la API de Telegram";
  return fmt::format("HTTP {} {}", reply.status, reply.reason);
}

// Why a request did not get an answer. A refused address is named in the
// client's text, and ours carries the token in its path: that text is not
// passed on.
std::string request_failure(const HttpError& error) {
  if (error.kind == HttpFailure::Refused) return "dirección de la API de Telegram no admitida";
  // Other messages pass unchanged, and callers still run them through redact before returning
  // them.
  return error.message;
}

// A method's JSON, bounded in size by the request and in depth here: a
// reply nested too deep reads as no JSON at all.
Json reply_json(std::string_view body) {
  auto parsed = read_record_text<Json>(body);
  // The discarded value keeps "not JSON" apart from a JSON null. Callers test is_discarded and
  // then hand api_failure a null pointer.
  return parsed ? std::move(*parsed) : Json(Json::value_t::discarded);
}

HttpOptions method_options(std::stop_token stop) {
  HttpOptions options = bot_options(std::move(stop));
  options.max_body_bytes = kBotApiReplyMaxBytes;
  return options;
}

// A stream into an open file; a failed write ends the download.
struct FileSink {
  int fd;
  // Holds the cause of a failed write. By the time http_send returns, the transfer has merely been
  // cut short, so download reads the real reason from here.
  std::string error;
  bool operator()(std::string_view piece) {
    if (auto written = write_all(fd, piece); !written) {
      error = written.error();
      return false;
    }
    return true;
  }
};

}  // namespace

InlineButton callback_button(std::string label, std::string data) {
  return {std::move(label), std::move(data)};
}

std::string telegram_api_url() {
  return service_url("VELTRIMAK_TELEGRAM_API_URL", "https://api.telegram.org");
}

// Accepts digits, one colon, then letters, digits, '_' or '-', with both sides non-empty:
// "123:aB_9" passes, while ":abc", "123:" and "12x:abc" do not. A second colon fails too, since it
// falls in the second part, where it is not an accepted character. This checks the form alone; the
// API is not asked.
bool is_bot_token_form(std::string_view token) {
  const std::size_t colon = token.find(':');
  if (colon == 0 || colon == std::string_view::npos || colon + 1 == token.size()) return false;
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  const auto secret = [&](char c) {
    return digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '-';
  };
  const std::string_view id = token.substr(0, colon);
  const std::string_view rest = token.substr(colon + 1);
  return std::all_of(id.begin(), id.end(), digit) && std::all_of(rest.begin(), rest.end(), secret);
}

// A blank token counts as not set rather than refused. Trimming serves just that test: the form is
// checked on the text as given, so "123:abc" followed by a space is refused.
bool token_form_refused(std::string_view token) {
  return !trim(token).empty() && !is_bot_token_form(token);
}

BotApi::BotApi(std::string token, std::string base_url, std::stop_token stop)
    : token_(std::move(token)), base_(std::move(base_url)), stop_(std::move(stop)) {}

// Replaces each occurrence of the token with "<token>". The token is part of every request path,
// so error texts pass through here before they leave the class.
std::string BotApi::redact(std::string_view text) const {
  std::string out(text);
  // An empty token would match at every position, and the loop would insert placeholders without
  // end.
  if (token_.empty()) return out;
  // The search resumes 7 characters on, the length of "<token>", so the inserted placeholder is
  // never searched again.
  for (std::size_t at = out.find(token_); at != std::string::npos;
       at = out.find(token_, at + 7)) {
    out.replace(at, token_.size(), "<token>");
  }
  return out;
}

// Posts one API method and returns its "result" value. On failure the error text starts with the
// method name and has the token redacted. The refusal, when the caller passes one, is filled if
// the request fails or the API refuses; it stays untouched on success and when the bot had already
// stopped.
Result<Json> BotApi::call(std::string_view method, const Json& params, std::stop_token extra_stop,
                          BotRefusal* refusal) const {
  if (stop_.stop_requested()) return fail("bot detenido");
  // One token ends the request: either the bot's or the caller's.
  std::stop_source either;
  // A callback on an already stopped token runs at once in its constructor, so a stop arriving
  // after the check above is not lost. Both callbacks are declared after the source they refer to,
  // and so are destroyed before it.
  std::stop_callback on_bot(stop_, [&either] { either.request_stop(); });
  std::stop_callback on_extra(extra_stop, [&either] { either.request_stop(); });

  // Null parameters are sent as an empty object, so the body is an object even for a method
  // without arguments.
  HttpRequest request = http_json(HttpMethod::Post, join_url(base_, fmt::format("bot{}/{}", token_, method)),
                                  dump(params.is_null() ? Json::object() : params));
  auto reply = http_send(request, method_options(either.get_token()));
  if (!reply) {
    // Status 0 tells the caller that no usable HTTP answer came; the last field is true when the
    // reply exceeded the size limit.
    if (refusal != nullptr) *refusal = {0, {}, reply.error().kind == HttpFailure::TooLarge};
    return fail(redact(fmt::format("{}: {}", method, request_failure(reply.error()))));
  }
  const Json body = reply_json(reply->body);
  // Success needs both a good HTTP status and "ok": true in the body. A 200 whose body is not a
  // JSON object therefore counts as a failure.
  const bool ok = body.is_object() && body.value("ok", false) == true;
  if (!reply->ok() || !ok) {
    const std::string why = redact(api_failure(*reply, body.is_discarded() ? nullptr : &body));
    if (refusal != nullptr) *refusal = {reply->status, why};
    return fail(fmt::format("{}: {}", method, why));
  }
  // A successful reply without a "result" gives a JSON null, not an error.
  auto result = body.find("result");
  return result == body.end() ? Json() : *result;
}

// Writes the file's bytes to the caller's descriptor as they arrive and leaves it open. After a
// failure, pieces already written stay in it, so the caller has to discard a partial file.
Result<void> BotApi::download(std::string_view file_path, int fd) const {
  if (stop_.stop_requested()) return fail("bot detenido");
  HttpRequest request = http_get(join_url(base_, fmt::format("file/bot{}/{}", token_, file_path)));
  HttpOptions options = bot_options(stop_);
  FileSink sink{fd, {}};
  // The sink is captured by reference: its error is read after the request, and a copy would keep
  // that text to itself.
  options.sink = [&sink](std::string_view piece) { return sink(piece); };
  auto reply = http_send(request, options);
  if (!reply) {
    // A write error, such as a full disk, explains the failure better than the aborted transfer it
    // caused, so it comes first.
    const std::string cause = sink.error.empty() ? request_failure(reply.error()) : sink.error;
    return fail(redact(cause));
  }
  if (!reply->ok()) {
    const Json body = reply_json(reply->body);
    return fail(redact(api_failure(*reply, body.is_discarded() ? nullptr : &body)));
  }
  return {};
}

Result<Json> BotApi::send_message(std::int64_t chat_id, std::string_view text, ParseMode mode,
                                  const InlineKeyboard* keyboard, BotRefusal* refusal) const {
  Json params{{"chat_id", chat_id}, {"text", std::string(text)}};
  put_parse_mode(params, mode);
  // Without a keyboard the field is left out, and the message goes out with no buttons.
  if (keyboard != nullptr) params["reply_markup"] = keyboard_json(*keyboard);
  return call("sendMessage", params, {}, refusal);
}

// The keyboard is part of every text edit. Passing an empty one removes the old buttons, which is
// how a finished confirmation loses its two.
Result<void> BotApi::edit_message_text(MessageRef message, std::string_view text, ParseMode mode,
                                       const InlineKeyboard& keyboard, BotRefusal* refusal) const {
  Json params{{"chat_id", message.chat_id},
              {"message_id", message.message_id},
              {"text", std::string(text)},
              {"reply_markup", keyboard_json(keyboard)}};
  put_parse_mode(params, mode);
  auto r = call("editMessageText", params, {}, refusal);
  if (!r) return fail(std::move(r.error()));
  return {};
}

// Changes the buttons alone and leaves the message text as it is.
Result<void> BotApi::edit_reply_markup(MessageRef message, const InlineKeyboard& keyboard) const {
  Json params{{"chat_id", message.chat_id},
              {"message_id", message.message_id},
              {"reply_markup", keyboard_json(keyboard)}};
  auto r = call("editMessageReplyMarkup", params);
  if (!r) return fail(std::move(r.error()));
  return {};
}

// Without a text the press is merely acknowledged, which ends the waiting state of the button in
// the client; with one, the client shows it as a notice.
Result<void> BotApi::answer_callback_query(std::string_view query_id,
                                           std::optional<std::string_view> text) const {
  Json params{{"callback_query_id", std::string(query_id)}};
  if (text) params["text"] = std::string(*text);
  auto r = call("answerCallbackQuery", params);
  if (!r) return fail(std::move(r.error()));
  return {};
}

Result<void> BotApi::send_chat_action(std::int64_t chat_id, std::string_view action) const {
  auto r = call("sendChatAction", Json{{"chat_id", chat_id}, {"action", std::string(action)}});
  if (!r) return fail(std::move(r.error()));
  return {};
}

// Opens the file, passes the descriptor to the overload below and closes it whatever the outcome.
// The recipient sees the file name alone, not its folder.
Result<void> BotApi::send_document(std::int64_t chat_id, const std::filesystem::path& file) const {
  if (stop_.stop_requested()) return fail("bot detenido");
  // The file is read while it goes out: a large one never sits in memory.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(os_error(errno));
  Result<void> sent = send_document(chat_id, fd, lossy_path(file.filename()));
  ::close(fd);
  return sent;
}

// The descriptor stays the caller's to close. Type and size come from the open descriptor rather
// than a path, so they describe the very file being sent even if its name is reused meanwhile.
Result<void> BotApi::send_document(std::int64_t chat_id, int fd, std::string name) const {
  if (stop_.stop_requested()) return fail("bot detenido");
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(os_error(errno));
  // A directory or a pipe has no size that could serve as the length of the upload.
  if (!S_ISREG(st.st_mode)) return fail("no es un archivo regular");
  if (static_cast<std::uint64_t>(st.st_size) > kMaxUploadBytes)
    return fail("sendDocument: archivo demasiado grande para Telegram");
  return upload_document(chat_id, std::move(name), fd, static_cast<std::uint64_t>(st.st_size));
}

Result<void> BotApi::upload_document(std::int64_t chat_id, std::string name, int fd,
                                     std::uint64_t size) const {
  auto boundary = new_uuid_v4();
  if (!boundary) return fail(boundary.error());
  // The mark separates the parts and must not occur inside the file. A fresh UUID for each upload
  // makes that practically impossible without scanning the content.
  const std::string mark = "vk-" + *boundary;
  // The name goes into a quoted header value: no quote, backslash or line end.
  for (char& c : name)
    if (c == '"' || c == '\\' || c == '\r' || c == '\n') c = '_';
  std::string head = fmt::format(
      "--{0}\r\nContent-Disposition: form-data; name=\"chat_id\"\r\n\r\n{1}\r\n"
      "--{0}\r\nContent-Disposition: form-data; name=\"document\"; filename=\"{2}\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\n",
      mark, chat_id, name);
  HttpRequest request = http_json(HttpMethod::Post, join_url(base_, fmt::format("bot{}/sendDocument", token_)), "");
  // The body is the head, then size bytes of the file, then the tail. The line break opening the
  // tail belongs to the delimiter, not to the document, and the final "--" closes the last part.
  request.body_stream = file_body(std::move(head), fd, size, fmt::format("\r\n--{}--\r\n", mark));
  // Replaces the JSON content type set by http_json. The boundary has to be the same mark the body
  // was built with.
  request.content_type = "multipart/form-data; boundary=" + mark;
  auto reply = http_send(request, method_options(stop_));
  if (!reply) return fail(redact(fmt::format("sendDocument: {}", request_failure(reply.error()))));
  const Json answer = reply_json(reply->body);
  if (!reply->ok() || !answer.is_object() || answer.value("ok", false) != true)
    return fail(redact(fmt::format("sendDocument: {}", api_failure(*reply, answer.is_discarded() ? nullptr : &answer))));
  return {};
}

}  // namespace vk::telegram
