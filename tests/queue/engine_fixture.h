// A sync engine in a temp folder: APPDATA pointed there (so the data folder,
// rclone.conf and the database are the test's own), a prepared database,
// alias remotes "A", "B" and "C" over folders of the temp folder, a source
// folder, the queue with its workers on a thread, and helpers to plant rows,
// read rows and wait for outcomes.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "queue/queue.h"
#include "rclone/support.h"
#include "rclone/testing.h"
#include "records/sync_rule.h"
#include "storage/accessors.h"
#include "storage/db.h"
#include "storage/settings.h"

namespace vk::test {

// Sets the file's modification time `offset` away from now.
inline void set_mtime(const std::filesystem::path& path, std::chrono::seconds offset) {
  const auto when = std::filesystem::file_time_type::clock::now() + offset;
  std::filesystem::last_write_time(path, when);
}

// Waits (briefly, bounded) for `done`; true when it came.
inline bool wait_for(const std::function<bool()>& done,
                     std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

inline int count_of(const std::string& text, const std::string& needle) {
  int count = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
    ++count;
  return count;
}

class EngineTest : public testing::Test {
 protected:
  void SetUp() override {
    root_ = temp_.path();
    rclone = rclone_context();
    data_dir_ = root_ / "Veltrimak";
    std::filesystem::create_directories(data_dir_);
    source_ = root_ / "src";
    std::filesystem::create_directories(source_);
    std::string conf;
    for (const char* name : {"A", "B", "C"}) {
      std::filesystem::create_directories(remote_dir(name));
      conf += std::string("[") + name + "]\ntype = alias\nremote = " + remote_dir(name).string() +
              "\n\n";
    }
    write_file(data_dir_ / "rclone.conf", conf);
    auto opened = open_database(db_path());
    ASSERT_TRUE(opened.has_value()) << opened.error();
    db = std::move(*opened);
    queue = make_task_queue(db_path());
  }

  void TearDown() override {
    stop_workers();
    queue.reset();
    set_rclone_program_for_testing({});
    set_rclone_time_limits_for_testing(std::nullopt);
    db.close();
  }

  // ---- places ----
  const std::filesystem::path& root() const { return root_; }
  const std::filesystem::path& source() const { return source_; }
  std::filesystem::path db_path() const { return data_dir_ / "veltrimak.db"; }
  std::filesystem::path remote_dir(const std::string& name) const {
    return root_ / ("remote_" + name);
  }

  // ---- the engine ----
  // Retries come back at once unless a test sets its own delay, and a
  // breaker that opens lets its probe through at once.
  static WorkerOptions fast_options(std::uint32_t max_workers = 4) {
    WorkerOptions options;
    options.max_workers = max_workers;
    options.retry_delay = [](std::uint32_t) { return std::chrono::seconds(0); };
    options.breakers = std::make_shared<CircuitBreakers>(std::chrono::seconds(0));
    return options;
  }
  void start_workers(WorkerOptions options = fast_options()) {
    workers_ = std::jthread([q = queue, r = rclone, options] { run_queue_workers(q, r, options); });
  }
  void stop_workers() {
    if (queue) queue->close();
    if (workers_.joinable()) workers_.join();
  }

  // A /bin/sh script standing in for rclone; `body` runs before the real
  // rclone is handed the same arguments (unless it exits first).
  std::filesystem::path fake_rclone(const std::string& body) {
    const auto path =
        write_script(root_ / "fake-rclone", body + "\nexec /usr/bin/rclone \"$@\"\n");
    set_rclone_program_for_testing(path);
    return path;
  }
  // Every rclone command word the fake saw, one per line.
  std::string calls_log() const { return (root_ / "calls.log").string(); }
  std::string calls() const { return read_file(calls_log()); }

  // ---- rows ----
  SyncRule make_rule(const std::string& id, std::vector<SyncTarget> targets,
                     const std::string& strategy = "copy",
                     const std::string& conflict = "keep_local") {
    SyncRule rule;
    rule.id = id;
    rule.name = "Regla " + id;
    rule.source_path = source_.string();
    rule.targets = std::move(targets);
    rule.sync_mode = "realtime";
    rule.strategy = strategy;
    rule.filter_preset = "none";
    rule.enabled = true;
    rule.conflict_strategy = conflict;
    auto saved = insert_sync_rule(db, rule);
    EXPECT_TRUE(saved.has_value()) << saved.error();
    return rule;
  }

  // The record says that `rule` sent `local` (its size and time now, or 0
  // when it is not there) to `cloud` on `remote` (a member of `pool`), from
  // the folder at its path now, at `sent_at`.
  void was_sent(const std::string& rule, const std::filesystem::path& local,
                const std::string& remote, const std::string& cloud, const std::string& pool = "",
                const std::string& sent_at = "2020-01-01T00:00:00+00:00",
                std::optional<FileStamp> as_sent = std::nullopt) {
    auto stored = load_sync_rules(db);
    ASSERT_TRUE(stored.has_value());
    std::filesystem::path folder = source_;
    for (const SyncRule& r : *stored)
      if (r.id == rule) folder = r.source_path;
    auto sending = folder_for_sending(db, rule, folder);
    ASSERT_TRUE(sending.has_value()) << "no identity for " << folder;
    const auto stamp = as_sent ? *as_sent : file_stamp(local).value_or(FileStamp{});
    auto written = record_sent_files(db, {SentFile{rule, sending->id, pool, remote, local.native(),
                                                   cloud, stamp.size, stamp.modified_ns, sent_at}});
    ASSERT_TRUE(written.has_value()) << written.error();
  }

  static SyncTarget target(const std::string& remote, const std::string& path,
                           std::optional<std::string> jbod = std::nullopt) {
    return SyncTarget{"t_" + remote, remote, path, "alias", remote, std::move(jbod)};
  }

  QueueTask make_task(const std::string& rule_id, const std::filesystem::path& local,
                      const std::string& remote, const std::string& path,
                      const std::string& conflict = "keep_local") {
    QueueTask task;
    task.id = new_task_id();
    task.rule_id = rule_id;
    task.local_path = local;
    task.target_remote = remote;
    task.target_path = path;
    task.operation = "copy";
    task.created_at = task_timestamp_now();
    task.conflict_strategy = conflict;
    // The mount its file is on, as a task queued now records it.
    task.mount_key = task_mount_key(local, local.parent_path());
    return task;
  }

  void sql(const std::string& text) {
    auto done = exec(db, text);
    ASSERT_TRUE(done.has_value()) << done.error() << "\n" << text;
  }

  // The rows of a query, each as its columns' texts joined by '|' (NULL as
  // "NULL").
  std::vector<std::string> rows(const std::string& query) {
    std::vector<std::string> out;
    auto statement = Statement::prepare(db, query);
    EXPECT_TRUE(statement.has_value()) << statement.error();
    if (!statement) return out;
    for (;;) {
      auto step = statement->step();
      if (!step || *step == Step::Done) break;
      std::string row;
      for (int c = 0; c < statement->column_count(); ++c) {
        if (c > 0) row += '|';
        row += statement->column_is_null(c)
                   ? std::string("NULL")
                   : reinterpret_cast<const char*>(sqlite3_column_text(statement->handle(), c));
      }
      out.push_back(std::move(row));
    }
    return out;
  }
  std::string one(const std::string& query) {
    auto found = rows(query);
    return found.empty() ? std::string("<none>") : found.front();
  }
  std::string status_of(const std::string& id) {
    return one("SELECT status FROM task_queue WHERE id = '" + id + "'");
  }
  bool wait_status(const std::string& id, const std::string& status,
                   std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return wait_for([&] { return status_of(id) == status; }, limit);
  }
  // True when no row is queued or running any more.
  bool wait_idle(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    return wait_for(
        [&] {
          return one("SELECT COUNT(*) FROM task_queue WHERE status IN "
                     "('pending', 'retry_pending', 'in_progress')") == "0";
        },
        limit);
  }

  Database db;
  std::shared_ptr<TaskQueue> queue;
  RcloneContext rclone;  // the test's data folder

 private:
  TempDir temp_;
  ScopedEnv appdata_{"APPDATA", temp_.path().string()};
  std::filesystem::path root_;
  std::filesystem::path data_dir_;
  std::filesystem::path source_;
  std::jthread workers_;
};

}  // namespace vk::test
