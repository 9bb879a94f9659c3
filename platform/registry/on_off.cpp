/*
 * Reads a flag into a 4-byte buffer. The flag is off when it is missing, larger than the buffer,
 * the text "0", or a four-byte zero DWORD.
 */
#include "platform/registry/on_off.h"

#include <cstring>

namespace qv::reg {

bool QueryOnOff(HKEY key, const char* name) {
  char data[4] = {};
  uint32_t size = sizeof data;
  uint32_t type = 0;
  if (QueryValue(key, name, &type, data, &size) != ERROR_SUCCESS) return false;
  // "0" alone or followed by a NUL is off; "00" is on.
  if (size >= 1 && data[0] == '0' && (size == 1 || data[1] == '\0')) return false;
  // The number zero means off, however the flag was written.
  if (type == REG_DWORD && size == 4 && std::memcmp(data, "\0\0\0\0", 4) == 0) return false;
  return true;
}

bool QueryOnOff(const char* subkey, const char* name) {
  Key k;
  if (k.Open(HKEY_LOCAL_MACHINE, subkey, KEY_QUERY_VALUE) != ERROR_SUCCESS) return false;
  return QueryOnOff(k.get(), name);
}

}  // namespace qv::reg
