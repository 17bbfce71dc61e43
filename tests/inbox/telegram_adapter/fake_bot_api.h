// A stand-in for the Telegram Bot API on 127.0.0.1: every method the bot
// uses, getUpdates holding up to its `timeout` and honouring `offset` and
// `limit`, the file downloads, a record of every call, and switches for the
// failures the real service gives.
#pragma once

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lib/text.h"

namespace vk::test {

struct BotCall {
  std::string method;
  nlohmann::json params;
  std::chrono::steady_clock::time_point at;
};

inline constexpr std::uint64_t kFnvBasis = 14695981039346656037ull;
inline std::uint64_t fnv1a(std::uint64_t hash, std::string_view bytes) {
  for (unsigned char c : bytes) hash = (hash ^ c) * 1099511628211ull;
  return hash;
}

// What Telegram makes of a message text, as far as the bot's texts go: the
// refusal it answers (empty when it takes the text) after parsing it in its
// parse mode. MarkdownV2: reserved characters must be escaped, every entity
// closed, and only ` and \ escaped inside code; the limit counts the text
// as shown, in UTF-16 code units.
inline std::string message_text_refusal(std::string_view text, std::string_view parse_mode) {
  constexpr std::size_t kLimit = 4096;
  const auto units_at = [&](std::size_t i) { return vk::utf8_char_at(text, i); };
  std::size_t shown = 0;
  if (parse_mode != "MarkdownV2") {
    shown = vk::utf16_length(text);
  } else {
    const std::string parse = "Bad Request: can't parse entities: ";
    const auto reserved = [&](char c) {
      return parse + "Character '" + std::string(1, c) +
             "' is reserved and must be escaped with the preceding '\\'";
    };
    std::vector<std::pair<std::string, std::size_t>> open;  // marker, byte offset
    // Code up to `fence`: only escapes and the closing fence count as markup.
    const auto code = [&](std::size_t i, std::string_view fence) -> std::optional<std::size_t> {
      for (std::size_t j = i; j < text.size();) {
        if (text[j] == '\\' && j + 1 < text.size()) {
          shown += units_at(j + 1).utf16_units;
          j += 1 + units_at(j + 1).bytes;
        } else if (text.substr(j, fence.size()) == fence) {
          return j + fence.size();
        } else if (text[j] == '`') {
          return std::nullopt;
        } else {
          shown += units_at(j).utf16_units;
          j += units_at(j).bytes;
        }
      }
      return std::nullopt;
    };
    for (std::size_t i = 0; i < text.size();) {
      const char c = text[i];
      if (c == '\\') {
        if (i + 1 >= text.size()) return reserved('\\');
        shown += units_at(i + 1).utf16_units;
        i += 1 + units_at(i + 1).bytes;
      } else if (c == '`') {
        const std::string_view fence = text.substr(i, 3) == "```" ? "```" : "`";
        auto end = code(i + fence.size(), fence);
        if (!end)
          return parse + "Can't find end of " + (fence.size() == 3 ? "Pre" : "Code") +
                 " entity at byte offset " + std::to_string(i);
        i = *end;
      } else if (c == '*' || c == '_' || c == '~' || text.substr(i, 2) == "||") {
        const std::string marker(
            text.substr(i, text.substr(i, 2) == "__" || text.substr(i, 2) == "||" ? 2 : 1));
        if (!open.empty() && open.back().first == marker)
          open.pop_back();
        else
          open.emplace_back(marker, i);
        i += marker.size();
      } else if (c == '[') {
        open.emplace_back("[", i++);
      } else if (c == ']') {
        if (open.empty() || open.back().first != "[" || text.substr(i + 1, 1) != "(")
          return reserved(']');
        open.pop_back();
        const std::size_t close = text.find(')', i + 2);
        if (close == std::string_view::npos) return reserved('(');
        i = close + 1;
      } else if (c == '>' && (i == 0 || text[i - 1] == '\n')) {
        ++i;  // a quotation
      } else if (std::string_view("()>#+-=|{}.!").find(c) != std::string_view::npos) {
        return reserved(c);
      } else {
        shown += units_at(i).utf16_units;
        i += units_at(i).bytes;
      }
    }
    if (!open.empty())
      return parse + "Can't find end of the entity starting at byte offset " +
             std::to_string(open.back().second);
  }
  if (vk::trim(text).empty()) return "Bad Request: message text is empty";
  if (shown > kLimit) return "Bad Request: message is too long";
  return {};
}

class FakeBotApi {
 public:
  explicit FakeBotApi(std::string token) : token_(std::move(token)) {
    server_.Post(R"(/bot([^/]+)/(\w+))", [this](const httplib::Request& req, httplib::Response& res,
                                                 const httplib::ContentReader& reader) {
      answer(req, res, read_params(req, reader));
    });
    server_.Get(R"(/file/bot([^/]+)/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      serve_file(req, res);
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~FakeBotApi() {
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
    }
    changed_.notify_all();
    server_.stop();
    thread_.join();
  }
  FakeBotApi(const FakeBotApi&) = delete;
  FakeBotApi& operator=(const FakeBotApi&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // ---- switches ----
  bool get_me_unauthorized = false;       // 401 on getMe
  int get_me_unavailable = 0;             // this many getMe answer 502
  int get_updates_conflicts = 0;          // this many getUpdates answer 409
  bool get_updates_unauthorized = false;  // 401 on getUpdates (a token revoked)
  bool get_file_refused = false;          // 400 on getFile, naming the bot in its text
  bool cut_downloads = false;             // a download ends half-way
  std::string webhook_url;                // a webhook set for the bot
  std::string refused_text;               // sendMessage of exactly this text fails
  bool instant_polls = false;             // getUpdates ignores its timeout, as some proxies do
  std::int64_t slow_chat = 0;             // sendMessage to this chat answers only after slow_for
  std::chrono::milliseconds slow_for{0};

  // ---- what the bot receives ----
  // Queues an update (its update_id is assigned) for getUpdates.
  std::int64_t push_update(nlohmann::json update) {
    std::lock_guard lock(mutex_);
    const std::int64_t id = next_update_id_++;
    update["update_id"] = id;
    pending_.push_back(std::move(update));
    changed_.notify_all();
    return id;
  }
  // A text message from `user` in the private chat of that user.
  static nlohmann::json message_from(std::int64_t user, nlohmann::json content,
                                     std::optional<std::string> username = "ana") {
    nlohmann::json from{{"id", user}, {"is_bot", false}, {"first_name", "Ana"}};
    if (username) from["username"] = *username;
    nlohmann::json message{{"message_id", 1000 + user % 1000},
                           {"date", 1700000000},
                           {"chat", {{"id", user}, {"type", "private"}}},
                           {"from", from}};
    for (auto& [k, v] : content.items()) message[k] = v;
    return {{"message", message}};
  }
  static nlohmann::json press_from(std::int64_t user, std::string data, std::int64_t message_id = 77,
                                   std::int64_t date = 1700000000) {
    return {{"callback_query",
             {{"id", "q" + std::to_string(message_id) + "-" + data.substr(0, 8)},
              {"from", {{"id", user}, {"is_bot", false}, {"first_name", "Ana"}}},
              {"chat_instance", "ci"},
              {"data", data},
              {"message",
               {{"message_id", message_id}, {"date", date}, {"chat", {{"id", user}, {"type", "private"}}}}}}}};
  }
  // A file the bot may fetch through getFile.
  void add_file(const std::string& file_id, const std::string& file_path, std::string bytes) {
    std::lock_guard lock(mutex_);
    files_[file_id] = {file_path, std::move(bytes)};
  }

  // ---- what the bot did ----
  std::vector<BotCall> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<BotCall> calls(const std::string& method) {
    std::vector<BotCall> out;
    for (auto& c : calls())
      if (c.method == method) out.push_back(c);
    return out;
  }
  // Waits until `count` calls of `method` have arrived.
  bool wait_for(const std::string& method, std::size_t count,
                std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
      std::size_t n = 0;
      for (auto& c : calls_) n += c.method == method;
      return n >= count;
    });
  }
  // Waits until a call satisfies `match`.
  bool wait_for_call(const std::function<bool(const BotCall&)>& match,
                     std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit,
                             [&] { return std::any_of(calls_.begin(), calls_.end(), match); });
  }
  // Requests that reached the server with a token other than ours.
  int foreign_token_requests() {
    std::lock_guard lock(mutex_);
    return foreign_;
  }

 private:
  static constexpr std::size_t kKeptBytes = 64 * 1024;

  static void send_json(httplib::Response& res, int status, const nlohmann::json& body) {
    res.status = status;
    res.set_content(body.dump(), "application/json");
  }
  static void refuse(httplib::Response& res, int status, const std::string& description) {
    send_json(res, status, {{"ok", false}, {"error_code", status}, {"description", description}});
  }
  static bool keyboard_too_long(const nlohmann::json& params) {
    if (!params.contains("reply_markup")) return false;
    for (auto& row : params["reply_markup"].value("inline_keyboard", nlohmann::json::array()))
      for (auto& button : row) {
        const std::string data = button.value("callback_data", "");
        if (data.empty() || data.size() > 64) return true;
      }
    return false;
  }

  // The JSON body; an upload as each part by its name, a file part as its
  // name, size and FNV-1a hash, with its bytes only when small: an upload
  // is read as it arrives, so a large one is never held here.
  static nlohmann::json read_params(const httplib::Request& req, const httplib::ContentReader& reader) {
    if (!req.is_multipart_form_data()) {
      std::string body;
      reader([&](const char* data, std::size_t size) {
        body.append(data, size);
        return true;
      });
      nlohmann::json params = nlohmann::json::parse(body, nullptr, false);
      return params.is_discarded() ? nlohmann::json::object() : params;
    }
    nlohmann::json params = nlohmann::json::object();
    std::string name, filename, kept;
    std::uint64_t size = 0, hash = kFnvBasis;
    const auto close_part = [&] {
      if (name.empty()) return;
      if (filename.empty())
        params[name] = kept;
      else
        params[name] = {{"filename", filename}, {"size", size}, {"fnv", hash}, {"bytes", kept}};
    };
    reader(
        [&](const httplib::MultipartFormData& part) {
          close_part();
          name = part.name, filename = part.filename, kept.clear(), size = 0, hash = kFnvBasis;
          return true;
        },
        [&](const char* data, std::size_t n) {
          size += n;
          hash = fnv1a(hash, std::string_view(data, n));
          if (kept.size() < kKeptBytes) kept.append(data, std::min(n, kKeptBytes - kept.size()));
          return true;
        });
    close_part();
    return params;
  }

  void answer(const httplib::Request& req, httplib::Response& res, nlohmann::json params) {
    const std::string token = req.matches[1];
    const std::string method = req.matches[2];
    std::unique_lock lock(mutex_);
    if (token != token_) {
      ++foreign_;
      lock.unlock();
      refuse(res, 404, "Not Found");
      return;
    }
    calls_.push_back({method, params, std::chrono::steady_clock::now()});
    changed_.notify_all();
    if (method == "getMe") {
      if (get_me_unauthorized) return refuse(res, 401, "Unauthorized");
      if (get_me_unavailable > 0) {
        --get_me_unavailable;
        return refuse(res, 502, "Bad Gateway");
      }
      return send_json(res, 200, {{"ok", true}, {"result", {{"id", 999}, {"is_bot", true}, {"first_name", "Viraz Evozo"}, {"username", "viraz_bot"}}}});
    }
    if (method == "getWebhookInfo")
      return send_json(res, 200, {{"ok", true}, {"result", {{"url", webhook_url}, {"pending_update_count", 0}}}});
    if (method == "deleteWebhook") {
      webhook_url.clear();
      return send_json(res, 200, {{"ok", true}, {"result", true}});
    }
    if (method == "getUpdates") return get_updates(lock, params, res);
    if (method == "sendMessage" || method == "editMessageText") {
      const std::string refusal =
          message_text_refusal(params.value("text", ""), params.value("parse_mode", ""));
      if (!refusal.empty()) return refuse(res, 400, refusal);
    }
    if (method == "sendMessage") {
      if (keyboard_too_long(params)) return refuse(res, 400, "Bad Request: BUTTON_DATA_INVALID");
      if (!refused_text.empty() && params.value("text", "") == refused_text)
        return refuse(res, 403, "Forbidden: bot was blocked by the user");
      const std::int64_t chat = params.value("chat_id", std::int64_t{0});
      if (chat == slow_chat && slow_for.count() > 0) {
        lock.unlock();
        std::this_thread::sleep_for(slow_for);
        lock.lock();
      }
      return send_json(res, 200, {{"ok", true},
                                  {"result",
                                   {{"message_id", next_message_id_++},
                                    {"date", 1700000100},
                                    {"chat", {{"id", chat}, {"type", "private"}}},
                                    {"text", params.value("text", "")}}}});
    }
    if (method == "editMessageText" || method == "editMessageReplyMarkup") {
      if (keyboard_too_long(params)) return refuse(res, 400, "Bad Request: BUTTON_DATA_INVALID");
      return send_json(res, 200, {{"ok", true}, {"result", true}});
    }
    if (method == "answerCallbackQuery" || method == "sendChatAction" || method == "sendDocument")
      return send_json(res, 200, {{"ok", true}, {"result", true}});
    if (method == "getFile") {
      if (get_file_refused)
        return refuse(res, 400, "Bad Request: file is too big for bot" + token_);
      const std::string id = params.value("file_id", "");
      auto it = files_.find(id);
      if (it == files_.end()) return refuse(res, 400, "Bad Request: invalid file_id");
      return send_json(res, 200, {{"ok", true},
                                  {"result", {{"file_id", id}, {"file_unique_id", "u" + id},
                                              {"file_size", it->second.second.size()},
                                              {"file_path", it->second.first}}}});
    }
    refuse(res, 404, "Not Found: method not found");
  }

  void get_updates(std::unique_lock<std::mutex>& lock, const nlohmann::json& params,
                   httplib::Response& res) {
    if (get_updates_unauthorized) {
      lock.unlock();
      return refuse(res, 401, "Unauthorized");
    }
    if (get_updates_conflicts > 0) {
      --get_updates_conflicts;
      lock.unlock();
      return refuse(res, 409, "Conflict: terminated by other getUpdates request");
    }
    const std::int64_t offset = params.value("offset", std::int64_t{0});
    // Updates before the offset are confirmed: Telegram forgets them.
    while (!pending_.empty() && pending_.front().value("update_id", std::int64_t{0}) < offset)
      pending_.pop_front();
    const auto limit =
        instant_polls ? std::chrono::seconds(0) : std::chrono::seconds(params.value("timeout", 0));
    changed_.wait_for(lock, limit, [&] { return closing_ || !pending_.empty(); });
    // At most `limit` updates, 100 when it is not given, as Telegram sends.
    const auto limit_count =
        static_cast<std::size_t>(std::clamp<std::int64_t>(params.value("limit", 100), 1, 100));
    nlohmann::json result = nlohmann::json::array();
    for (auto& u : pending_) {
      if (result.size() == limit_count) break;
      result.push_back(u);
    }
    lock.unlock();
    // Telegram writes every character beyond ASCII as an escape: six bytes
    // for most, twelve for those outside the basic plane.
    res.status = 200;
    res.set_content(nlohmann::json{{"ok", true}, {"result", result}}.dump(-1, ' ', true),
                    "application/json");
  }

  void serve_file(const httplib::Request& req, httplib::Response& res) {
    const std::string token = req.matches[1];
    const std::string path = req.matches[2];
    std::lock_guard lock(mutex_);
    calls_.push_back({"download", {{"file_path", path}}, std::chrono::steady_clock::now()});
    changed_.notify_all();
    if (token != token_) {
      ++foreign_;
      res.status = 404;
      return;
    }
    for (auto& [id, file] : files_) {
      if (file.first != path) continue;
      auto bytes = std::make_shared<std::string>(file.second);
      if (!cut_downloads) {
        res.set_content(*bytes, "application/octet-stream");
        return;
      }
      // The announced length, but only half of the body before the line drops.
      res.set_content_provider(bytes->size(), "application/octet-stream",
                               [bytes](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 if (offset == 0) sink.write(bytes->data(), bytes->size() / 2);
                                 return false;
                               });
      return;
    }
    res.status = 404;
  }

  std::string token_;
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool closing_ = false;
  std::vector<BotCall> calls_;
  std::deque<nlohmann::json> pending_;
  std::int64_t next_update_id_ = 500;
  std::int64_t next_message_id_ = 2000;
  std::map<std::string, std::pair<std::string, std::string>> files_;
  int foreign_ = 0;
};

}  // namespace vk::test
