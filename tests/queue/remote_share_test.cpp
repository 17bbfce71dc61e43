// How the workers and the deletion slots are shared among remotes: what
// one remote may take, and that remotes which hang never hold the slot a
// remote without work in flight needs.
#include "queue/remote_share.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace vk {
namespace {

TEST(RemoteShare, WhatOneMoreSlotMayGoTo) {
  struct Case {
    const char* name;
    std::uint32_t slots;
    std::size_t remotes;
    std::uint32_t taken;
    std::uint32_t on_remote;
    bool admits;
  };
  const Case cases[] = {
      {"every slot taken", 4, 1, 4, 4, false},
      {"every slot taken, by others", 4, 3, 4, 0, false},
      {"one slot", 1, 3, 0, 0, true},
      {"one remote takes every slot", 4, 1, 3, 3, true},
      {"no count yet is one remote", 4, 0, 3, 3, true},
      {"two slots, two remotes: one each", 2, 2, 1, 1, false},
      {"two slots, the other remote", 2, 2, 1, 0, true},
      {"two slots, three remotes: not all but two", 2, 3, 0, 0, true},
      {"two remotes: a third slot", 4, 2, 2, 2, true},
      {"two remotes: never the last slot to one that holds some", 4, 2, 3, 2, false},
      {"two remotes: the last slot to one that holds none", 4, 2, 3, 0, true},
      {"two remotes: all but one at most", 4, 2, 3, 3, false},
      {"three remotes: all but two at most", 4, 3, 2, 2, false},
      {"three remotes: below all but two", 4, 3, 2, 1, true},
      {"three remotes: never the last slot to one that holds some", 4, 3, 3, 1, false},
      {"three remotes: the last slot to one that holds none", 4, 3, 3, 0, true},
      {"three slots, three remotes: one each but the last", 3, 3, 1, 1, false},
      {"three slots, two remotes: the last slot", 3, 2, 2, 1, false},
      {"three slots, two remotes: the second", 3, 2, 1, 1, true},
      {"eight slots, five remotes: six at most", 8, 5, 6, 6, false},
      {"eight slots, five remotes: the sixth", 8, 5, 5, 5, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(remote_share_admits(c.slots, c.remotes, c.taken, c.on_remote), c.admits) << c.name;
}

// Two remotes that never give a slot back take slots in every order they
// can; once neither can take more, a remote with nothing in flight still
// gets one (from three slots on), and with a single such remote among two
// the other one does. With one remote named it may take every slot.
TEST(RemoteShare, RemotesThatHangLeaveASlotToOneWithNone) {
  for (std::uint32_t slots = 1; slots <= 8; ++slots) {
    for (std::size_t remotes = 1; remotes <= 5; ++remotes) {
      const std::size_t hanging = remotes >= 3 ? 2 : 1;
      std::vector<std::uint32_t> held(hanging, 0);
      std::uint32_t taken = 0;
      bool always_free = true;
      std::uint32_t most_taken = 0;
      const std::function<void()> fill = [&] {
        bool took = false;
        for (std::uint32_t& mine : held) {
          if (!remote_share_admits(slots, remotes, taken, mine)) continue;
          took = true;
          ++mine;
          ++taken;
          fill();
          --taken;
          --mine;
        }
        if (took) return;
        most_taken = std::max(most_taken, taken);
        if (!remote_share_admits(slots, remotes, taken, 0)) always_free = false;
      };
      fill();
      SCOPED_TRACE(testing::Message() << slots << " slots, " << remotes << " remotes");
      if (remotes == 1) {
        EXPECT_EQ(most_taken, slots);
      } else if (slots >= 3 || (slots == 2 && remotes == 2)) {
        EXPECT_TRUE(always_free);
      }
    }
  }
}

}  // namespace
}  // namespace vk
