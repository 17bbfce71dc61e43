
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "ai_engine/file_index_writer.h"

namespace vk {
namespace {

namespace fs = std::filesystem;

// A transaction ends at this many rows or after this long, whichever comes
// first: its commit's page writes are shared by many rows, and other
// connections never wait long for the write lock, even when files are slow
// to read.
constexpr std::size_t kRowsPerTransaction = 4096;
constexpr auto kTransactionTime = std::chrono::milliseconds(250);
constexpr std::size_t kReadAhead = 1024;
// A reader claims this many consecutive files at once and hands their
// results over together: one lock and at most one wake-up per claim.
constexpr std::size_t kClaim = 16;
constexpr unsigned kMaxReaders = 8;
// Below this many files the threads cost more than they save.
constexpr std::size_t kParallelFrom = 32;

// Reads files ahead of the writer on a few threads, into a ring of slots;
// the writer takes the results strictly in order. Each side wakes the other
// only when it waits: the writer for the file it needs next, a reader for
// room in the ring.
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

  // Appends the results from `index` on that are ready, at least one
  // (waiting for it); returns how many.
  std::size_t take(std::size_t index, std::vector<Result<FileFacts>>& out) {
    std::unique_lock lock(mutex_);
    writer_waiting_ = true;
    ready_.wait(lock, [&] { return is_ready(index); });
    writer_waiting_ = false;
    std::size_t i = index;
    while (i < paths_.size() && is_ready(i)) {
      Slot& slot = slots_[i % slots_.size()];
      out.push_back(std::move(*slot.facts));
      slot.facts.reset();
      ++i;
    }
    taken_ = i;
    const bool wake = readers_waiting_ > 0 && can_claim();
    lock.unlock();
    if (wake) space_.notify_all();
    return i - index;
  }

 private:
  struct Slot {
    std::size_t index = 0;
    std::optional<Result<FileFacts>> facts;
  };

  bool is_ready(std::size_t index) const {
    const Slot& slot = slots_[index % slots_.size()];
    return slot.index == index && slot.facts.has_value();
  }

  // Slots a reader may still claim; the caller holds the lock.
  std::size_t room() const { return taken_ + slots_.size() - next_; }
  // Whether a reader can go on: a whole claim fits, or nothing is left.
  bool can_claim() const {
    return stopping_ || next_ >= paths_.size() || room() >= std::min(kClaim, paths_.size() - next_);
  }

  void read_loop() {
    std::vector<Result<FileFacts>> done;
    while (true) {
      std::size_t first;
      std::size_t count;
      {
        std::unique_lock lock(mutex_);
        if (!can_claim()) {
          ++readers_waiting_;
          space_.wait(lock, [&] { return can_claim(); });
          --readers_waiting_;
        }
        if (stopping_ || next_ >= paths_.size()) return;
        first = next_;
        count = std::min({kClaim, paths_.size() - next_, room()});
        next_ += count;
      }
      done.clear();
      for (std::size_t i = first; i < first + count; ++i) done.push_back(read_file_facts(paths_[i]));
      bool wake;
      {
        std::lock_guard lock(mutex_);
        for (std::size_t k = 0; k < done.size(); ++k) {
          Slot& slot = slots_[(first + k) % slots_.size()];
          slot.index = first + k;
          slot.facts = std::move(done[k]);
        }
        wake = writer_waiting_ && taken_ >= first && taken_ < first + count;
      }
      if (wake) ready_.notify_one();
    }
  }

  const std::vector<fs::path>& paths_;
  std::vector<Slot> slots_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable space_;
  std::size_t next_ = 0;   // the first file no reader has claimed
  std::size_t taken_ = 0;  // the first file the writer has not taken
  bool writer_waiting_ = false;
  unsigned readers_waiting_ = 0;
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
    if (pending_.empty()) started_ = std::chrono::steady_clock::now();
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

  bool full() const {
    return pending_.size() >= kRowsPerTransaction ||
           (!pending_.empty() && std::chrono::steady_clock::now() - started_ >= kTransactionTime);
  }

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
  std::chrono::steady_clock::time_point started_;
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
  std::vector<Result<FileFacts>> ready;
  for (std::size_t i = 0; i < paths.size();) {
    ready.clear();
    if (ahead) {
      ahead->take(i, ready);
    } else {
      ready.push_back(read_file_facts(paths[i]));
    }
    for (Result<FileFacts>& facts : ready) {
      if (!facts) {
        batch.add(i, fail(std::move(facts.error())));
      } else if (!writer) {
        batch.add(i, fail(writer.error()));
      } else {
        batch.add(i, writer->write(*facts, rule_id));
      }
      ++i;
      if (batch.full()) report();
    }
  }
  report();
}

}  // namespace vk
