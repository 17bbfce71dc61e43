// What every rclone child of the program starts with: the executable, the
// configuration file and its password. Built once at start-up and handed to
// every part that runs rclone.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "lib/result.h"

namespace vk {

// One child's executable, "--config" path and RCLONE_CONFIG_PASS (set only
// when present).
struct RcloneRun {
  std::filesystem::path program;
  std::string config_path;
  std::optional<std::string> password;
};

// The remotes that ran out of time in a query during one command, with
// the failure each gave: the command asks them no more, so one dead server
// costs it one time limit, not one for every question about that remote.
class UnansweredRemotes {
 public:
  std::optional<std::string> failure_of(const std::string& remote) const;
  void note(const std::string& remote, const std::string& failure);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string> failures_;
};

struct RcloneContext {
  std::filesystem::path program;  // `find_rclone_binary`
  std::string config_path;        // rclone.conf, as the text given after "--config"
  // The password of rclone.conf (`get_config_password`). Asked again for
  // every run that passes it, so no key file is made before the first such
  // run needs one.
  std::function<Result<std::string>()> read_password;

  // The upload, the removal of a remote, the queries and the account
  // creation: the password when it can be had; a failure only leaves it out
  // and is not reported.
  RcloneRun with_password() const;
  // The conflict check, the deletion and the version probe.
  RcloneRun without_password() const;

  // Set only in the copy a command makes with `for_one_command`.
  std::shared_ptr<UnansweredRemotes> unanswered = nullptr;
  // This context with a record of its own of the remotes that did not answer.
  RcloneContext for_one_command() const;
};

// The program's own: the rclone found for this program, rclone.conf in the
// data folder and the password of `.config_key`.
RcloneContext rclone_context();

}  // namespace vk
