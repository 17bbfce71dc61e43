// An HTTP server on a free 127.0.0.1 port for the update tests, and a
// prepared database behind a shared connection.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "storage/db.h"

namespace vk::test {

class FakeServer {
 public:
  // Routes are added before `start`.
  httplib::Server& routes() { return server_; }

  void start() {
    // Binding happens on the calling thread, before the listener starts, so the port is known and
    // `url` is usable as soon as `start` returns. The system picks the port; `port_` stays 0 until
    // then.
    port_ = server_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // Waits at most 200 × 5 ms, one second, for the listener thread to come up.
    for (int i = 0; i < 200 && !server_.is_running(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(server_.is_running());
  }
  ~FakeServer() {
    // `stop` makes the listening call return, so the join can finish. The thread is not joinable
    // if `start` never ran or its bind failed.
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
};

class UpdateDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "vk_update_XXXXXX").string();
    // `mkdtemp` replaces the X's in place, so `dir` is taken from `pattern` only afterwards.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir = pattern;
    auto opened = open_database(dir / "veltrimak.db");
    ASSERT_TRUE(opened.has_value()) << opened.error();
    shared = make_shared_db(std::move(*opened));
  }
  void TearDown() override {
    ::unsetenv("VELTRIMAK_UPDATE_MANIFEST_URL");
    // The fixture lets go of the connection before the folder with the database file is deleted.
    shared.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
  Database& db() { return shared->db; }

  std::filesystem::path dir;
  SharedDbPtr shared;
};

}  // namespace vk::test
