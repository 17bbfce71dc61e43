// Google's token endpoint and the Drive folder on loopback, as the backup's
// token step and upload meet them, with the OAuth client set.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "network/fake_http.h"
#include "quilm/backup.h"
#include "quilm/fake_drive.h"
#include "rclone/support.h"

namespace vk::test {

class FakeBackupGoogle {
 public:
  FakeBackupGoogle() {
    google.on("POST", "/token", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      res.status = token_status_;
      res.set_content(token_body_, "application/json");
    });
  }

  // What every later renewal answers.
  void token_endpoint(int status, std::string body) {
    std::lock_guard lock(mutex_);
    token_status_ = status;
    token_body_ = std::move(body);
  }
  bool asked_for_tokens() { return !google.requests().empty(); }

  std::optional<std::string> backup_file() {
    for (const auto& entry : drive.files())
      if (entry.name == kConfigBackupFile) return entry.content;
    return std::nullopt;
  }
  // The bearer token of every write request, in order.
  std::vector<std::string> upload_tokens() {
    std::vector<std::string> out;
    for (const auto& request : drive.requests())
      if (request.path.starts_with("/upload/")) out.push_back(request.authorization);
    return out;
  }

  FakeDrive drive;

 private:
  std::mutex mutex_;
  int token_status_ = 500;
  std::string token_body_ = R"({"error":"no renewal expected"})";
  FakeHttpServer google;

 public:
  ScopedEnv id{"VELTRIMAK_GOOGLE_CLIENT_ID", "client"};
  ScopedEnv secret{"VELTRIMAK_GOOGLE_CLIENT_SECRET", "secret"};
  ScopedEnv token_url{"VELTRIMAK_GOOGLE_TOKEN_URL", google.url() + "/token"};
  ScopedEnv api_url{"VELTRIMAK_DRIVE_API_URL", drive.url()};
  ScopedEnv upload_url{"VELTRIMAK_DRIVE_UPLOAD_URL", drive.url()};
};

}  // namespace vk::test
