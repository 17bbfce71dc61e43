// A loopback stand-in for Drive's application-data folder: it keeps files by
// id, answers name searches, content reads, content replacements and
// multipart creations the way Drive's v3 API does, and records every request.
// A step can be told to fail with a status and body instead.
#pragma once

#include <nlohmann/json.hpp>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "network/fake_http.h"

namespace vk::test {

struct DriveEntry {
  std::string id;
  std::string name;
  std::string content;
  std::vector<std::string> parents;
};

enum class DriveStep { Search, Read, Replace, Create };

// The handlers run on the server's threads while the test calls the public methods, so both sides
// go through one mutex. The handlers keep a pointer to this object, which therefore has to stay
// where it is; the mutex member already rules out copying and moving.
class FakeDrive {
 public:
  FakeDrive() {
    http_.on("GET", "/drive/v3/files", [this](const httplib::Request& req, httplib::Response& res) {
      if (failed(DriveStep::Search, res)) return;
      search(req, res);
    });
    http_.on("GET", "/drive/v3/files/([^/]+)", [this](const httplib::Request& req, httplib::Response& res) {
      if (failed(DriveStep::Read, res)) return;
      // Taken only after failed() has returned, because that function locks the same mutex, and
      // locking it twice on one thread is not allowed. The other handlers keep this order too.
      std::lock_guard lock(mutex_);
      DriveEntry* entry = find(req.matches[1]);
      // A request without alt=media asks for metadata rather than content. It is answered like an
      // unknown id, so a caller that forgets the parameter notices.
      if (entry == nullptr || req.get_param_value("alt") != "media") return answer(res, 404, R"({"error":"notFound"})");
      res.set_content(entry->content, "application/octet-stream");
    });
    http_.on("PATCH", "/upload/drive/v3/files/([^/]+)",
             [this](const httplib::Request& req, httplib::Response& res) {
               if (failed(DriveStep::Replace, res)) return;
               std::lock_guard lock(mutex_);
               DriveEntry* entry = find(req.matches[1]);
               if (entry == nullptr || req.get_param_value("uploadType") != "media")
                 return answer(res, 404, R"({"error":"notFound"})");
               // Only the content changes; id, name and parents stay, as does the file's place in
               // the listing.
               entry->content = req.body;
               answer(res, 200, file_json(*entry));
             });
    http_.on("POST", "/upload/drive/v3/files", [this](const httplib::Request& req, httplib::Response& res) {
      if (failed(DriveStep::Create, res)) return;
      create(req, res);
    });
  }

  std::string url() const { return http_.url(); }
  std::vector<SeenRequest> requests() { return http_.requests(); }

  // Adds a file to the folder as if another client had made it; returns its id.
  std::string put(const std::string& name, const std::string& content) {
    std::lock_guard lock(mutex_);
    std::string id = "id" + std::to_string(next_id_++);
    files_.push_back({id, name, content, {"appDataFolder"}});
    return id;
  }
  // Replaces the content of the first file named `name`, or puts a new one.
  void set(const std::string& name, const std::string& content) {
    {
      // The inner block ends the lock before put() is called, which takes the same mutex itself.
      std::lock_guard lock(mutex_);
      for (auto& e : files_)
        if (e.name == name) {
          e.content = content;
          return;
        }
    }
    put(name, content);
  }
  // Returns a copy, so a test can go through it while the server keeps answering.
  std::vector<DriveEntry> files() {
    std::lock_guard lock(mutex_);
    return files_;
  }
  std::optional<DriveEntry> file(const std::string& id) {
    std::lock_guard lock(mutex_);
    DriveEntry* entry = find(id);
    return entry ? std::optional<DriveEntry>(*entry) : std::nullopt;
  }

  // Every later request of that step answers `status` with `body`.
  void fail(DriveStep step, int status, std::string body) {
    // The failure stays for the life of the fake; a second call for the same step replaces status
    // and body.
    std::lock_guard lock(mutex_);
    failures_[step] = {status, std::move(body)};
  }

 private:
  static void answer(httplib::Response& res, int status, const std::string& body) {
    res.status = status;
    res.set_content(body, "application/json");
  }
  static std::string file_json(const DriveEntry& e) {
    return nlohmann::json{{"id", e.id}, {"name", e.name}}.dump();
  }

  // True means the answer has already been filled in and the handler must return at once. Since
  // this check comes first, a failing step leaves the files untouched.
  bool failed(DriveStep step, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    auto it = failures_.find(step);
    if (it == failures_.end()) return false;
    answer(res, it->second.first, it->second.second);
    return true;
  }

  // The caller must hold mutex_ and keep it while using the pointer: adding a file can move the
  // entries in memory.
  DriveEntry* find(const std::string& id) {
    for (auto& e : files_)
      if (e.id == id) return &e;
    return nullptr;
  }

  // Only what the channel asks: spaces=appDataFolder, q=name='…' (with
  // Drive's backslash escapes) and the two fields.
  void search(const httplib::Request& req, httplib::Response& res) {
    const std::string q = req.get_param_value("q");
    // "name='" has 6 characters and the closing quote makes 7. Without the length check, those 6
    // alone would pass, with the opening quote counted as the closing one as well.
    if (req.get_param_value("spaces") != "appDataFolder" || !q.starts_with("name='") ||
        !q.ends_with("'") || q.size() < 7 || req.get_param_value("fields") != "files(id,name)")
      return answer(res, 400, R"({"error":"badQuery"})");
    std::string name;
    // Runs from the first character after the opening quote to the one before the closing quote.
    // In name='it\'s' the backslash at index 8 is skipped and the quote at 9 is added, giving
    // it's; a quote without a backslash is refused.
    for (std::size_t i = 6; i + 1 < q.size(); ++i) {
      if (q[i] == '\\' && i + 2 < q.size()) ++i;
      else if (q[i] == '\'') return answer(res, 400, R"({"error":"badQuery"})");
      name.push_back(q[i]);
    }
    nlohmann::json list = {{"files", nlohmann::json::array()}};
    std::lock_guard lock(mutex_);
    // Matches are listed in the order the files were added, which tests with several files of one
    // name rely on.
    for (const auto& e : files_)
      if (e.name == name) list["files"].push_back({{"id", e.id}, {"name", e.name}, {"kind", "drive#file"}});
    answer(res, 200, list.dump());
  }

  // A multipart/related body of exactly two parts: metadata, then content.
  void create(const httplib::Request& req, httplib::Response& res) {
    const std::string type = req.get_header_value("Content-Type");
    const std::string prefix = "multipart/related; boundary=";
    if (req.get_param_value("uploadType") != "multipart" || !type.starts_with(prefix))
      return answer(res, 400, R"({"error":"badUpload"})");
    // Delimiters in the body are the header's boundary with two dashes in front, so the body is
    // checked against what the request itself declared.
    const std::string dash = "--" + type.substr(prefix.size());
    const std::string& body = req.body;
    const std::string closing = "\r\n" + dash + "--";
    if (!body.starts_with(dash + "\r\n") || !body.ends_with(closing))
      return answer(res, 400, R"({"error":"badMultipart"})");
    // Cuts off the first delimiter line and the closing one. With boundary B, the text starts
    // after the 5 characters of "--B" and CRLF, and loses the 7 of CRLF, "--B" and "--" at the
    // end.
    const std::string inner = body.substr(dash.size() + 2, body.size() - dash.size() - 2 - closing.size());
    const std::size_t split = inner.find("\r\n" + dash + "\r\n");
    if (split == std::string::npos) return answer(res, 400, R"({"error":"badMultipart"})");
    // A part's headers end at its first blank line; the 4 skips the two line breaks that form it.
    // Further blank lines belong to the content.
    auto part_body = [](const std::string& part) -> std::optional<std::string> {
      std::size_t end = part.find("\r\n\r\n");
      if (end == std::string::npos) return std::nullopt;
      return part.substr(end + 4);
    };
    auto meta_text = part_body(inner.substr(0, split));
    // Skips the delimiter between the parts: its own length plus a line break of two characters on
    // either side.
    auto content = part_body(inner.substr(split + dash.size() + 4));
    if (!meta_text || !content) return answer(res, 400, R"({"error":"badMultipart"})");
    // With exceptions turned off, bad JSON gives a value that is not an object, so the check below
    // answers 400 instead of an exception leaving the handler.
    auto meta = nlohmann::json::parse(*meta_text, nullptr, false);
    if (!meta.is_object() || !meta.contains("name") || !meta["name"].is_string())
      return answer(res, 400, R"({"error":"badMetadata"})");
    DriveEntry entry{"", meta["name"], *content, {}};
    // A parent that is not a text is kept as its JSON form, so a test comparing the parents sees
    // it instead of a shorter list.
    for (const auto& parent : meta.value("parents", nlohmann::json::array()))
      entry.parents.push_back(parent.is_string() ? parent.get<std::string>() : parent.dump());
    std::lock_guard lock(mutex_);
    // The id is drawn under the same lock that adds the file, so two requests at once cannot get
    // the same one.
    entry.id = "id" + std::to_string(next_id_++);
    files_.push_back(entry);
    answer(res, 200, file_json(entry));
  }

  // Guards the three members below it.
  std::mutex mutex_;
  std::vector<DriveEntry> files_;
  std::map<DriveStep, std::pair<int, std::string>> failures_;
  int next_id_ = 1;
  // Last, so that it stops answering before the files above go away.
  FakeHttpServer http_;
};

}  // namespace vk::test
