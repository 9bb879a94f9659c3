// The mount of "/" as the kernel lists it in /proc/self/mountinfo. Pure text
// handling.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qv::host {

struct RootMount {
  uint64_t device = 0;  // major:minor as a device number
  std::string type;     // file-system type
  std::string source;   // what it is mounted from ("/dev/sda2", "overlay")
};

// The mount of "/" in effect: the last one listed for it. False when the
// text lists none (lines that do not parse are skipped).
bool ParseRootMount(std::string_view mountinfo, RootMount* out);

}  // namespace qv::host
