
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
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
// Room for the reads that come in while the writer commits.
constexpr std::size_t kReadAhead = 4096;
// A reader claims this many consecutive files at once and hands their
// results over together: one lock and at most one wake-up per claim.
constexpr std::size_t kClaim = 16;
constexpr unsigned kMaxReaders = 8;
// Below this many files the threads cost more than they save.
constexpr std::size_t kParallelFrom = 32;

// One file read: its path and what was read.
struct Read {
  fs::path path;
  Result<FileFacts> facts;
};

// Reads files ahead of the writer on a few threads, into a ring of slots;
// the writer takes the results strictly in the order the files were given.
// Files may be given while they are being read (as a walk finds them). Each
// side wakes the other only when it waits: the writer for the file it needs
// next, a reader for files or for room in the ring. Until enough files for
// the threads to pay off have been given, none is started; if the input
// ends before that, the writer reads the few files itself.
class ReadAhead {
 public:
  ReadAhead() = default;

  ~ReadAhead() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_readers_.notify_all();
    threads_.clear();  // joins
  }

  // More files, after those already given. Called from one thread only.
  void add(std::vector<fs::path> paths) {
    if (paths.empty()) return;
    bool start = false;
    bool wake = false;
    {
      std::lock_guard lock(mutex_);
      for (fs::path& path : paths) input_.push_back(std::move(path));
      given_ += paths.size();
      start = !readers_started_ && given_ >= kParallelFrom;
      if (start) {
        // The ring only exists once there are readers to fill it.
        slots_.resize(kReadAhead);
        readers_started_ = true;
      }
      wake = readers_waiting_ > 0;
    }
    if (wake) wake_readers_.notify_all();
    if (start) {
      const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
      for (unsigned i = 0; i < std::min(cores, kMaxReaders); ++i)
        threads_.emplace_back([this] { read_loop(); });
    }
  }

  // No more files will be given.
  void end_input() {
    {
      std::lock_guard lock(mutex_);
      input_ended_ = true;
    }
    wake_readers_.notify_all();
    ready_.notify_all();
  }

  // Appends the reads from `index` on that are ready, waiting for at least
  // one; appends none once every file given has been taken and the input
  // has ended.
  void take(std::size_t index, std::vector<Read>& out) {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (is_ready(index)) break;
      if (input_ended_ && index >= given_) return;
      if (input_ended_ && !readers_started_) {
        Read read{std::move(input_.front()), {}};
        input_.pop_front();
        ++next_;
        taken_ = next_;
        lock.unlock();
        read.facts = read_file_facts(read.path);
        out.push_back(std::move(read));
        return;
      }
      writer_waiting_ = true;
      ready_.wait(lock);
      writer_waiting_ = false;
    }
    std::size_t i = index;
    while (i < next_ && is_ready(i)) {
      Slot& slot = slots_[i % slots_.size()];
      out.push_back(std::move(*slot.read));
      slot.read.reset();
      ++i;
    }
    taken_ = i;
    const bool wake = readers_waiting_ > 0 && can_claim();
    lock.unlock();
    if (wake) wake_readers_.notify_all();
  }

 private:
  struct Slot {
    std::size_t index = 0;
    std::optional<Read> read;
  };

  bool is_ready(std::size_t index) const {
    if (slots_.empty()) return false;
    const Slot& slot = slots_[index % slots_.size()];
    return slot.index == index && slot.read.has_value();
  }

  // Slots a reader may still claim; the caller holds the lock.
  std::size_t room() const { return taken_ + slots_.size() - next_; }
  // Whether a reader can go on: a whole claim (or all that is given) fits,
  // or there is nothing left to wait for.
  bool can_claim() const {
    if (stopping_ || (input_ended_ && input_.empty())) return true;
    return !input_.empty() && room() >= std::min(kClaim, input_.size());
  }

  void read_loop() {
    std::vector<fs::path> claim;
    std::vector<Read> done;
    while (true) {
      std::size_t first;
      {
        std::unique_lock lock(mutex_);
        if (!can_claim()) {
          ++readers_waiting_;
          wake_readers_.wait(lock, [&] { return can_claim(); });
          --readers_waiting_;
        }
        if (stopping_ || input_.empty()) return;
        const std::size_t count = std::min({kClaim, input_.size(), room()});
        first = next_;
        next_ += count;
        claim.clear();
        for (std::size_t k = 0; k < count; ++k) {
          claim.push_back(std::move(input_.front()));
          input_.pop_front();
        }
      }
      done.clear();
      for (fs::path& path : claim) {
        Result<FileFacts> facts = read_file_facts(path);
        done.push_back({std::move(path), std::move(facts)});
      }
      bool wake;
      {
        std::lock_guard lock(mutex_);
        for (std::size_t k = 0; k < done.size(); ++k) {
          Slot& slot = slots_[(first + k) % slots_.size()];
          slot.index = first + k;
          slot.read = std::move(done[k]);
        }
        wake = writer_waiting_ && taken_ >= first && taken_ < first + done.size();
      }
      if (wake) ready_.notify_one();
    }
  }

  std::vector<Slot> slots_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable wake_readers_;
  std::deque<fs::path> input_;  // given, not yet claimed
  std::size_t given_ = 0;
  std::size_t next_ = 0;   // the first file no reader has claimed
  std::size_t taken_ = 0;  // the first file the writer has not taken
  bool input_ended_ = false;
  bool readers_started_ = false;
  bool writer_waiting_ = false;
  unsigned readers_waiting_ = 0;
  bool stopping_ = false;
  std::vector<std::jthread> threads_;
};

struct Pending {
  fs::path path;
  Result<bool> outcome;
};

// One transaction's rows: outcomes are held back until the commit, and a
// failed commit (or a rollback forced by SQLite mid-way) turns the rows it
// took with it into failures.
class BatchTransaction {
 public:
  explicit BatchTransaction(Database& db) : db_(db) {}

  void add(fs::path path, Result<bool> outcome) {
    if (pending_.empty()) started_ = std::chrono::steady_clock::now();
    if (!active_) begin();
    const bool failed = !outcome.has_value();
    pending_.push_back({std::move(path), std::move(outcome)});
    if (failed && active_ && !db_.in_transaction()) {
      // SQLite rolled the whole transaction back on this failure.
      tx_ = Transaction();
      active_ = false;
      lose_written(pending_.back().outcome.error());
    }
  }

  std::vector<Pending> finish() {
    if (active_) {
      if (auto committed = tx_.commit(); !committed)
        lose_written("Error SQL: " + committed.error());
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

namespace {

// Writes the rows of what `ahead` reads, as its reads come in.
Result<void> write_reads(Database& db, ReadAhead& ahead, std::string_view rule_id,
                         const FileOutcome& on_file, const BeforeWriting& before) {
  if (before) {
    if (auto ready = before(); !ready) return ready;
  }
  auto writer = FileIndexWriter::prepare(db);
  BatchTransaction batch(db);
  const auto report = [&] {
    for (Pending& p : batch.finish()) on_file(p.path, p.outcome);
  };
  std::vector<Read> ready;
  for (std::size_t i = 0;;) {
    ready.clear();
    ahead.take(i, ready);
    if (ready.empty()) break;
    for (Read& read : ready) {
      if (!read.facts) {
        batch.add(std::move(read.path), fail(std::move(read.facts.error())));
      } else if (!writer) {
        batch.add(std::move(read.path), fail(writer.error()));
      } else {
        Result<bool> written = writer->write(*read.facts, rule_id);
        batch.add(std::move(read.path), std::move(written));
      }
      ++i;
      if (batch.full()) report();
    }
  }
  report();
  return {};
}

}  // namespace

void index_paths(Database& db, const std::vector<fs::path>& paths, std::string_view rule_id,
                 const FileOutcome& on_file) {
  if (paths.empty()) return;
  ReadAhead ahead;
  ahead.add(paths);
  ahead.end_input();
  (void)write_reads(db, ahead, rule_id, on_file, {});
}

Result<void> index_found_paths(Database& db, const FileSource& source, std::string_view rule_id,
                               const FileOutcome& on_file, const BeforeWriting& before) {
  ReadAhead ahead;
  std::jthread finder([&] {
    source([&](std::vector<fs::path> found) { ahead.add(std::move(found)); });
    ahead.end_input();
  });
  return write_reads(db, ahead, rule_id, on_file, before);
}

}  // namespace vk
