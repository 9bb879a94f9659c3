/*
 * Registry string helpers for the registrations: a read that checks size and type first, a write
 * with the terminating NUL, and a case-blind comparison.
 */
#include "admin/registrations/reg_values.h"

#include <strings.h>

namespace qv::admin {

bool ReadBoundedString(reg::HKEY key, const char* name, size_t limit, std::string* value) {
  uint32_t size = 0;
  uint32_t type = 0;
  // A value larger than `limit` bytes, or of a non-string type, is refused before its data is
  // read.
  if (reg::QueryValue(key, name, &type, nullptr, &size) != reg::ERROR_SUCCESS || size > limit ||
      (type != reg::REG_SZ && type != reg::REG_EXPAND_SZ)) {
    return false;
  }
  return reg::QueryString(key, name, value) == reg::ERROR_SUCCESS;
}

bool WriteString(reg::HKEY key, const char* name, const std::string& value, uint32_t type) {
  // The stored size counts the terminating NUL.
  return reg::SetValue(key, name, type, value.c_str(), static_cast<uint32_t>(value.size() + 1)) ==
         reg::ERROR_SUCCESS;
}

bool EqualsIgnoringCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() && ::strcasecmp(a.c_str(), b.c_str()) == 0;
}

}  // namespace qv::admin
