// How a fixed number of slots (the upload workers, the deletion slots) is
// shared among the remotes the rules send to, so that remotes that hang
// never hold every slot while others have work.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace vk {

// How long a count of the remotes the rules send to is used before it is
// made again: rules change seldom, and slots are handed out often.
inline constexpr std::chrono::seconds kRemoteCountAge{2};

// Whether one more slot may go to a remote that holds `on_remote` of the
// `taken` slots, while the rules name `remotes` remotes. One remote may take
// every slot. With more, the last free slot goes only to a remote that holds
// none (so none holds more than all slots but one), and from three remotes
// and three slots on no remote holds more than all slots but two.
bool remote_share_admits(std::uint32_t slots, std::size_t remotes, std::uint32_t taken,
                         std::uint32_t on_remote);

}  // namespace vk
