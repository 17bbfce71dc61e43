
#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "ai_engine/file_index_writer.h"

namespace vk {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kRowsPerTransaction = 256;
constexpr std::size_t kReadAhead = 1024;
constexpr unsigned kMaxReaders = 8;
// Below this many files the threads cost more than they save.
constexpr std::size_t kParallelFrom = 32;

// Reads files ahead of the writer on a few threads, into a ring of slots;
// the writer takes the results strictly in order.
class ReadAhead {
 public:
  explicit ReadAhead(const std::vector<fs::path>& paths) : paths_(paths), slots_(kReadAhead) {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    const auto readers =
        static_cast<unsigned>(std::min<std::size_t>({cores, kMaxReaders, paths.size()}));
    for (unsigned i = 0; i < readers; ++i) threads_.emplace_back([this] { read_loop(); });
  }

  ~ReadAhead() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    space_.notify_all();
    threads_.clear();  // joins
  }

  Result<FileFacts> take(std::size_t index) {
    std::unique_lock lock(mutex_);
    Slot& slot = slots_[index % slots_.size()];
    ready_.wait(lock, [&] { return slot.index == index && slot.facts.has_value(); });
    Result<FileFacts> facts = std::move(*slot.facts);
    slot.facts.reset();
    taken_ = index + 1;
    space_.notify_all();
    return facts;
  }

 private:
  struct Slot {
    std::size_t index = 0;
    std::optional<Result<FileFacts>> facts;
  };

  void read_loop() {
    while (true) {
      std::size_t index;
      {
        std::unique_lock lock(mutex_);
        space_.wait(lock, [&] { return stopping_ || next_ < taken_ + slots_.size(); });
        if (stopping_ || next_ >= paths_.size()) return;
        index = next_++;
      }
      Result<FileFacts> facts = read_file_facts(paths_[index]);
      {
        std::lock_guard lock(mutex_);
        Slot& slot = slots_[index % slots_.size()];
        slot.index = index;
        slot.facts = std::move(facts);
      }
      ready_.notify_all();
    }
  }

  const std::vector<fs::path>& paths_;
  std::vector<Slot> slots_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable space_;
  std::size_t next_ = 0;
  std::size_t taken_ = 0;
  bool stopping_ = false;
  std::vector<std::jthread> threads_;
};

struct Pending {
  std::size_t index;
  Result<bool> outcome;
};

// One transaction's rows: outcomes are held back until the commit, and a
// failed commit (or a rollback forced by SQLite mid-way) turns the rows it
// took with it into failures.
class BatchTransaction {
 public:
  explicit BatchTransaction(Database& db) : db_(db) {}

  void add(std::size_t index, Result<bool> outcome) {
    if (!active_) begin();
    const bool failed = !outcome.has_value();
    pending_.push_back({index, std::move(outcome)});
    if (failed && active_ && !db_.in_transaction()) {
      // SQLite rolled the whole transaction back on this failure.
      tx_ = Transaction();
      active_ = false;
      lose_written(pending_.back().outcome.error());
    }
  }

  std::vector<Pending> finish() {
    if (active_) {
      if (auto committed = tx_.commit(); !committed) lose_written("Error SQL: " + committed.error());
      active_ = false;
    }
    return std::exchange(pending_, {});
  }

  std::size_t size() const { return pending_.size(); }

 private:
  void begin() {
    // Without a transaction every row commits on its own: slower, still right.
    if (auto tx = Transaction::begin(db_, TransactionKind::Immediate)) {
      tx_ = std::move(*tx);
      active_ = true;
    }
  }

  void lose_written(const std::string& error) {
    for (Pending& p : pending_) {
      if (p.outcome) p.outcome = fail(error);
    }
  }

  Database& db_;
  Transaction tx_;
  bool active_ = false;
  std::vector<Pending> pending_;
};

}  // namespace

void index_paths(Database& db, const std::vector<fs::path>& paths, std::string_view rule_id,
                 const FileOutcome& on_file) {
  if (paths.empty()) return;
  auto writer = FileIndexWriter::prepare(db);
  std::optional<ReadAhead> ahead;
  if (paths.size() >= kParallelFrom) ahead.emplace(paths);

  BatchTransaction batch(db);
  const auto report = [&] {
    for (Pending& p : batch.finish()) on_file(paths[p.index], p.outcome);
  };
  for (std::size_t i = 0; i < paths.size(); ++i) {
    Result<FileFacts> facts = ahead ? ahead->take(i) : read_file_facts(paths[i]);
    if (!facts) {
      batch.add(i, fail(std::move(facts.error())));
    } else if (!writer) {
      batch.add(i, fail(writer.error()));
    } else {
      batch.add(i, writer->write(*facts, rule_id));
    }
    if (batch.size() >= kRowsPerTransaction) report();
  }
  report();
}

}  // namespace vk
