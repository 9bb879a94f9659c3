#include "platform/registry/on_off.h"

namespace qv::reg {

bool QueryOnOff(HKEY key, const char* name) {
  char data[4] = {};
  uint32_t size = sizeof data;
  if (QueryValue(key, name, nullptr, data, &size) != ERROR_SUCCESS) return false;
  return !(size >= 1 && data[0] == '0' && (size == 1 || data[1] == '\0'));
}

bool QueryOnOff(const char* subkey, const char* name) {
  Key k;
  if (k.Open(HKEY_LOCAL_MACHINE, subkey, KEY_QUERY_VALUE) != ERROR_SUCCESS) return false;
  return QueryOnOff(k.get(), name);
}

}  // namespace qv::reg
