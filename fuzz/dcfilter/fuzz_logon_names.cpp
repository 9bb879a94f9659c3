// Converts arbitrary UTF-16 names of a network logon: the names hold no
// terminator, and the logon identifier is always formatted.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "dcfilter/filter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // data[0] % size always lands below size; with size 10 and data[0] 23 the split is 3, so the
  // user gets one code unit from bytes 0-1 and the workstation three from bytes 3-8, each side
  // dropping an odd byte.
  const size_t split = data[0] % size;
  std::vector<uint16_t> user(split / 2), ws((size - split) / 2);
  if (!user.empty()) std::memcpy(user.data(), data, user.size() * 2);
  if (!ws.empty()) std::memcpy(ws.data(), data + split, ws.size() * 2);
  NETLOGON_LOGON_IDENTITY_INFO id{};
  // Length and maximum length are both the whole buffer in bytes, so no terminator follows the
  // name and only the length bounds it.
  id.UserName = {static_cast<uint16_t>(user.size() * 2), static_cast<uint16_t>(user.size() * 2),
                 user.data()};
  id.Workstation = {static_cast<uint16_t>(ws.size() * 2), static_cast<uint16_t>(ws.size() * 2),
                    ws.data()};
  const auto names = qv::dcfilter::ConvertNames(id);
  if (names.user.find('\0') != std::string::npos) std::abort();
  if (names.workstation.find('\0') != std::string::npos) std::abort();
  // Only the opening "(0x" is checked; a shorter identifier compares unequal and aborts too.
  if (names.logonId.compare(0, 3, "(0x") != 0) std::abort();
  return 0;
}
