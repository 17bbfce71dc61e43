// What rclone's full statistics say a run has done so far: the bytes it has
// moved, the files it has checked and the files it has transferred
//   Transferred:   	    1.234 MiB / 2 MiB, 61%, 16 KiB/s, ETA 48s
//   Checks:               401 / 401, 100%
//   Transferred:            3 / 4, 75%
// as "--progress" draws them on standard output (each update run into the
// last line of the one before, with no line break) and as rclone logs them
// when it ends. A run whose counts stay still is doing nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace vk {

class RcloneProgress {
 public:
  // Reads one line of rclone's output; true when it shows one of the three
  // counts other than it was last seen (at first: none). Log lines (a date
  // first) are no statistics, nor are the names in the list of files in
  // flight, even where a name looks like them.
  bool advanced_by(std::string_view line);

  // The smallest change of the byte count that rclone shows now: it writes
  // the count in its largest unit with three decimals, so past 1 GiB a
  // step is about a megabyte.
  std::uint64_t byte_step() const;

 private:
  std::string bytes_ = "0 B";
  std::string checks_ = "0";
  std::string transfers_ = "0";
};

// How long a run may show no progress before it is ended: `base`, or twice
// the time one step of the byte count takes at the bandwidth limit (rclone's
// rate, "512k") when that is longer, so that a transfer the limit slows
// down is never taken for a stalled one. A step larger than the TiB's
// counts as the TiB's.
std::chrono::milliseconds stall_limit_for(std::chrono::milliseconds base, std::uint64_t byte_step,
                                          std::string_view bandwidth_limit);

}  // namespace vk
