/*
 * Turns the program's executable, configuration path and password reader into the start data of
 * single rclone runs. The run with a password is the run without one plus the password, so the two
 * cannot drift apart in anything else.
 */
#include "rclone/context.h"

#include "rclone/paths.h"

namespace vk {

RcloneRun RcloneContext::with_password() const {
  RcloneRun run = without_password();
  if (read_password) {
    if (auto password = read_password()) run.password = std::move(*password);
  }
  return run;
}

RcloneRun RcloneContext::without_password() const { return {program, config_path, std::nullopt}; }

std::optional<std::string> UnansweredRemotes::failure_of(const std::string& remote) const {
  std::lock_guard lock(mutex_);
  auto found = failures_.find(remote);
  if (found == failures_.end()) return std::nullopt;
  return found->second;
}

void UnansweredRemotes::note(const std::string& remote, const std::string& failure) {
  std::lock_guard lock(mutex_);
  // emplace keeps the first failure noted for a remote; a later one for the same name changes
  // nothing.
  failures_.emplace(remote, failure);
}

RcloneContext RcloneContext::for_one_command() const {
  RcloneContext copy = *this;
  // Copies of a context share one record through this pointer, so a command needs a fresh one to
  // start with no remote marked.
  copy.unanswered = std::make_shared<UnansweredRemotes>();
  return copy;
}

RcloneContext rclone_context() {
  return {find_rclone_binary(), get_rclone_config_path_text(), get_config_password};
}

}  // namespace vk
