// The debounced recursive watch on inotify, used by start_watcher: one
// kernel watch per directory, directories that appear are watched and
// scanned at once, and changed paths are handed out once they are quiet.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>

#include "lib/result.h"
#include "watcher/watcher.h"

namespace vk {

class InotifyWatch {
 public:
  // Watches `root` and every directory below it (symbolic links to
  // directories below the root are not entered, nor are the program's own
  // folders but a kept one inside them), then hands deliveries to `out` from
  // a thread of its own. Once the root is no longer the folder first watched
  // at its path, the watch ends with a `folder_gone` delivery. Fails when
  // inotify cannot be set up or the root or a directory below it cannot be
  // watched.
  static Result<std::unique_ptr<InotifyWatch>> start(const std::filesystem::path& root,
                                                     std::chrono::milliseconds debounce,
                                                     std::shared_ptr<DeliveryChannel> out);
  ~InotifyWatch();
  InotifyWatch(const InotifyWatch&) = delete;
  InotifyWatch& operator=(const InotifyWatch&) = delete;

  // Ends the watch: the pending removals (the kernel's unread events
  // included) are handed out at once, other pending changes dropped, and
  // `out` is closed. Safe from any thread, more than once.
  void stop();

  struct State;

 private:
  explicit InotifyWatch(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace vk
