// A folder and a link exchanged over and over by a thread of their own, as
// another process could while an action runs.
#pragma once

#include <fcntl.h>
#include <stdio.h>

#include <atomic>
#include <filesystem>
#include <thread>

namespace vk::test {

// Exchanges the folder `a` and the link `b` (renameat2 RENAME_EXCHANGE) over
// and over while it lives; `a` is the folder again once it is gone.
class FolderSwapper {
 public:
  FolderSwapper(std::filesystem::path a, std::filesystem::path b)
      : a_(std::move(a)), b_(std::move(b)) {
    thread_ = std::thread([this] {
      while (!stop_) {
        exchange();
        ++swaps_;
      }
    });
  }
  ~FolderSwapper() {
    stop_ = true;
    thread_.join();
    if (std::filesystem::is_symlink(a_)) exchange();
  }
  FolderSwapper(const FolderSwapper&) = delete;
  FolderSwapper& operator=(const FolderSwapper&) = delete;
  long swaps() const { return swaps_; }

 private:
  void exchange() { ::renameat2(AT_FDCWD, a_.c_str(), AT_FDCWD, b_.c_str(), RENAME_EXCHANGE); }

  std::filesystem::path a_, b_;
  std::atomic<bool> stop_{false};
  std::atomic<long> swaps_{0};
  std::thread thread_;
};

}  // namespace vk::test
