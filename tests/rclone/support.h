// Temp folders, environment changes that undo themselves, fake programs and
// log capture for the rclone driver's tests.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "network/local_port.h"
#include "scoped_env.h"

namespace vk::test {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vk_rclone_XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

inline void write_file(const std::filesystem::path& path, const std::string& content) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A /bin/sh script standing in for rclone.
inline std::filesystem::path write_script(const std::filesystem::path& path,
                                          const std::string& body) {
  write_file(path, "#!/bin/sh\n" + body);
  chmod(path.c_str(), 0755);
  return path;
}

// What the program logs while the object lives (the pipeline prints every
// event on standard output).
class LogCapture {
 public:
  LogCapture() { testing::internal::CaptureStdout(); }
  ~LogCapture() {
    if (!done_) testing::internal::GetCapturedStdout();
  }
  std::string text() {
    done_ = true;
    return testing::internal::GetCapturedStdout();
  }

 private:
  bool done_ = false;
};

// The captured line that holds `needle`, or empty.
inline std::string line_with(const std::string& log, const std::string& needle) {
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);)
    if (line.find(needle) != std::string::npos) return line;
  return {};
}

// A 127.0.0.1 server that fails to answer in one of three ways.
enum class DeadServer {
  Silent,       // takes connections and never answers them: a server that hung
  Unreachable,  // its queue is full, so a connection never completes
  Refused,      // nothing listens
};

class DeadPort {
 public:
  explicit DeadPort(DeadServer kind) {
    port_ = std::make_unique<LocalPort>(kind != DeadServer::Refused,
                                        kind == DeadServer::Unreachable ? 0 : 64);
    if (kind != DeadServer::Unreachable) return;
    // Connections of our own that nobody accepts fill the queue, so later
    // ones are never completed.
    for (int i = 0; i < 3; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr.sin_port = htons(port_->port());
      (void)::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      fillers_.push_back(fd);
    }
  }
  ~DeadPort() {
    for (int fd : fillers_) ::close(fd);
  }
  DeadPort(const DeadPort&) = delete;
  DeadPort& operator=(const DeadPort&) = delete;

  std::string url() const { return "http://" + port_->address(); }

 private:
  std::unique_ptr<LocalPort> port_;
  std::vector<int> fillers_;
};

}  // namespace vk::test
