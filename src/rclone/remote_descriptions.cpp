// The display name and space of several remotes, asked side by side: a
// listing of accounts or pool members waits for its slowest remote, not for
// the sum of them, so any number of silent servers cost one time limit.
#include <algorithm>

#include "lib/work_pool.h"
#include "rclone/accounts.h"

namespace vk {

std::vector<RemoteDescription> describe_remotes(const RcloneContext& rclone,
                                                const std::vector<std::string>& remotes) {
  std::vector<RemoteDescription> out(remotes.size(),
                                     RemoteDescription{{}, fail(std::string("sin respuesta"))});
  if (remotes.empty()) return out;
  const auto ask = [&rclone, &remotes, &out](std::size_t i) {
    // The display name asks the space first (to repair an expired token); a
    // remote that ran out of time there is not asked again.
    out[i].display_name = remote_display_host(rclone, remotes[i]);
    RemoteSpaceAnswer answer = ask_remote_space(rclone, remotes[i]);
    out[i].space = std::move(answer.space);
    out[i].space_unsupported = answer.unsupported;
  };
  {
    WorkPool pool(static_cast<unsigned>(std::min(remotes.size(), kParallelRemoteQueries)));
    for (std::size_t i = 0; i < remotes.size(); ++i)
      if (!pool.post([&ask, i] { ask(i); })) ask(i);  // no thread to be had: here, in turn
    pool.join();
  }
  return out;
}

}  // namespace vk
