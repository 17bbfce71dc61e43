// The program's database: opening the fully prepared connection (settings,
// tables, indexes, column migrations), the plain short-lived connections, and
// the mutex-guarded handle under which connections are shared.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <utility>

#include "lib/result.h"
#include "storage/sqlite.h"

namespace vk {

// Opens `path`, creating its folder and file when missing, applies the
// connection settings (WAL, foreign keys, busy wait …) and brings the schema
// up to date. Safe to run again on a prepared file: it then changes nothing.
// Errors are SQLite's texts; on error nothing stays open.
Result<Database> open_database(const std::filesystem::path& path);

// A connection without the settings and schema work: read-write, created
// when missing, with the busy wait. Foreign keys are not enforced on it.
Result<Database> open_plain_connection(const std::filesystem::path& path);

// A connection shared between tasks; hold `mutex` while using `db`.
struct SharedDb {
  std::mutex mutex;
  Database db;
};
using SharedDbPtr = std::shared_ptr<SharedDb>;

SharedDbPtr make_shared_db(Database db);

// Holds the connection's lock for its lifetime.
class LockedDb {
 public:
  explicit LockedDb(SharedDb& shared) : lock_(shared.mutex), db_(&shared.db) {}
  Database& operator*() const { return *db_; }
  Database* operator->() const { return db_; }
  Database& db() const { return *db_; }

 private:
  std::unique_lock<std::mutex> lock_;
  Database* db_;
};

inline LockedDb lock_db(SharedDb& shared) { return LockedDb(shared); }

// Runs `fn(Database&)` under the connection's lock and returns its result.
template <typename Fn>
decltype(auto) with_db(SharedDb& shared, Fn&& fn) {
  std::lock_guard<std::mutex> guard(shared.mutex);
  return std::forward<Fn>(fn)(shared.db);
}

}  // namespace vk
