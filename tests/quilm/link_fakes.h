// Google as the account link meets it, on loopback: one server for the
// consent page, the token endpoint and Drive's "about" that passes the
// application-data reads on to a FakeDrive (the two share Drive's API
// address), plus a stand-in browser that goes to the redirect receiver,
// either straight or by following the consent page.
#pragma once

#include <httplib.h>

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "crypto/crypto.h"
#include "network/fake_http.h"
#include "quilm/fake_drive.h"
#include "rclone/support.h"

namespace vk::test {

class FakeGoogle {
 public:
  FakeGoogle() {
    front_.on("GET", "/drive/v3/about", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      const std::string bearer = req.get_header_value("Authorization");
      auto account = accounts_.find(bearer.starts_with("Bearer ") ? bearer.substr(7) : "");
      if (account == accounts_.end() || about_budget_ == 0) {
        res.status = account == accounts_.end() ? 401 : 500;
        res.set_content(R"({"error":"refused"})", "application/json");
        return;
      }
      if (about_budget_ > 0) --about_budget_;
      res.set_content(R"({"user":{"emailAddress":")" + account->second + R"("}})", "application/json");
    });
    front_.on("GET", "/drive/v3/files.*", [this](const httplib::Request& req, httplib::Response& res) {
      httplib::Client client(drive.url());
      client.set_url_encode(false);
      auto reply = client.Get(req.target, {{"Authorization", req.get_header_value("Authorization")}});
      if (!reply) {
        res.status = 502;
        return;
      }
      res.status = reply->status;
      res.set_content(reply->body, reply->get_header_value("Content-Type").c_str());
    });
    // As Google does: back to the redirect address with the flow's state and
    // the code percent-encoded; the challenge is kept for the exchange.
    front_.on("GET", "/o/oauth2/auth", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      challenge_ = req.get_param_value("code_challenge");
      res.status = 302;
      res.set_header("Location", req.get_param_value("redirect_uri") + "/?state=" + req.get_param_value("state") +
                                     "&code=" + consent_code_ + "&scope=" + "https%3A%2F%2Fwww.googleapis.com");
    });
    front_.on("POST", "/token", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      // After a consent, only the verifier of its challenge is taken.
      if (!challenge_.empty() &&
          base64url_unpadded(sha256_raw(req.get_param_value("code_verifier"))) != challenge_) {
        res.status = 400;
        res.set_content(R"({"error":"invalid_grant","error_description":"code_verifier"})", "application/json");
        return;
      }
      res.status = token_status_;
      res.set_content(token_body_, "application/json");
    });
  }

  // The code the consent page sends back, as it appears in the redirect.
  void consent_code(const std::string& encoded) {
    std::lock_guard lock(mutex_);
    consent_code_ = encoded;
  }

  // The code exchange gives `access_token`, which belongs to `email`.
  void grant(const std::string& access_token, const std::string& email, const std::string& refresh = "r-1") {
    std::lock_guard lock(mutex_);
    token_status_ = 200;
    token_body_ = R"({"access_token":")" + access_token + R"(","expires_in":3600,"refresh_token":")" + refresh + "\"}";
    accounts_[access_token] = email;
  }
  void refuse_exchange(int status, const std::string& body) {
    std::lock_guard lock(mutex_);
    token_status_ = status;
    token_body_ = body;
  }
  // Drive's "about" knows `access_token` as `email`; other tokens get a 401.
  void account(const std::string& access_token, const std::string& email) {
    std::lock_guard lock(mutex_);
    accounts_[access_token] = email;
  }
  // After `replies` more answers, "about" fails with a 500.
  void limit_about(int replies) {
    std::lock_guard lock(mutex_);
    about_budget_ = replies;
  }

  std::vector<SeenRequest> google_requests() { return front_.requests(); }
  // The content of the only file of that name (none when there is none).
  std::optional<std::string> drive_file(const std::string& name) {
    std::optional<std::string> found;
    int count = 0;
    for (const auto& entry : drive.files())
      if (entry.name == name) found = entry.content, ++count;
    if (count > 1) ADD_FAILURE() << count << " files named " << name;
    return found;
  }

  FakeDrive drive;

 private:
  std::mutex mutex_;
  std::map<std::string, std::string> accounts_;
  int about_budget_ = -1;
  std::string consent_code_ = "4%2F0Aconsent";
  std::string challenge_;
  int token_status_ = 500;
  std::string token_body_ = R"({"error":"no grant prepared"})";
  FakeHttpServer front_;

 public:
  ScopedEnv id{"VELTRIMAK_GOOGLE_CLIENT_ID", "cid"};
  ScopedEnv secret{"VELTRIMAK_GOOGLE_CLIENT_SECRET", "csecret"};
  ScopedEnv token_url{"VELTRIMAK_GOOGLE_TOKEN_URL", front_.url() + "/token"};
  ScopedEnv api_url{"VELTRIMAK_DRIVE_API_URL", front_.url()};
  ScopedEnv upload_url{"VELTRIMAK_DRIVE_UPLOAD_URL", drive.url()};
  ScopedEnv auth_url{"VELTRIMAK_GOOGLE_AUTH_URL", front_.url() + "/o/oauth2/auth"};
};

// Sends "GET /?{query}" to the redirect receiver once it listens; false when
// it never did within about two seconds.
inline bool visit_redirect(const std::string& query) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    httplib::Client client("127.0.0.1", 19284);
    client.set_connection_timeout(std::chrono::milliseconds(200));
    if (client.Get("/?" + query)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// The value of query parameter `name` in `url`, as it appears there.
inline std::string query_param(const std::string& url, const std::string& name) {
  for (std::size_t at = url.find('?'); at != std::string::npos; at = url.find('&', at + 1)) {
    if (url.compare(at + 1, name.size() + 1, name + "=") == 0) {
      const std::size_t start = at + name.size() + 2;
      return url.substr(start, url.find('&', start) - start);
    }
  }
  return "";
}

// Opens `consent_url` and follows its redirect to the receiver, as a browser
// would; false when the page did not redirect or the receiver never listened.
inline bool follow_consent(const std::string& consent_url) {
  const std::size_t host_end = consent_url.find('/', consent_url.find("//") + 2);
  httplib::Client page(consent_url.substr(0, host_end));
  page.set_url_encode(false);
  auto reply = page.Get(consent_url.substr(host_end));
  if (!reply || reply->status != 302) return false;
  const std::string location = reply->get_header_value("Location");
  const std::size_t query = location.find('?');
  return query != std::string::npos && visit_redirect(location.substr(query + 1));
}

// An opener that notes each address and, when `redirect` is set, visits the
// redirect with it from a thread of its own, as a browser would: the flow's
// state is added unless `redirect` brings one. kThroughConsent follows the
// consent page instead.
class StandInBrowser {
 public:
  static constexpr const char* kThroughConsent = "<consent>";
  explicit StandInBrowser(std::string redirect = "") : redirect_(std::move(redirect)) {}
  ~StandInBrowser() {
    for (auto& visit : visits_) visit.join();
  }
  StandInBrowser(const StandInBrowser&) = delete;
  StandInBrowser& operator=(const StandInBrowser&) = delete;

  auto opener() {
    return [this](const std::string& url) {
      std::lock_guard lock(mutex_);
      opened_.push_back(url);
      if (redirect_.empty()) return;
      if (redirect_ == kThroughConsent) {
        visits_.emplace_back([url] { follow_consent(url); });
        return;
      }
      std::string query = redirect_;
      if (query.find("state=") == std::string::npos) query += "&state=" + query_param(url, "state");
      visits_.emplace_back([query] { visit_redirect(query); });
    };
  }
  std::vector<std::string> opened() {
    std::lock_guard lock(mutex_);
    return opened_;
  }

 private:
  std::string redirect_;
  std::mutex mutex_;
  std::vector<std::string> opened_;
  std::vector<std::thread> visits_;
};

}  // namespace vk::test
