#include "queue/remote_share.h"

namespace vk {

bool remote_share_admits(std::uint32_t slots, std::size_t remotes, std::uint32_t taken,
                         std::uint32_t on_remote) {
  if (taken >= slots) return false;
  if (remotes < 2 || slots < 2) return true;
  const std::uint32_t most = remotes >= 3 && slots >= 3 ? slots - 2 : slots - 1;
  if (on_remote >= most) return false;
  // The last free slot is kept for a remote that has none.
  return on_remote == 0 || slots - taken > 1;
}

}  // namespace vk
