// Small registry helpers of the registrations.
#pragma once

#include <cstdint>
#include <string>

#include "platform/registry/registry.h"

namespace qv::admin {

// Reads a string value of at most `limit` bytes (with its NUL); false when
// missing, of another type or longer.
bool ReadBoundedString(reg::HKEY key, const char* name, size_t limit, std::string* value);
bool WriteString(reg::HKEY key, const char* name, const std::string& value, uint32_t type = reg::REG_SZ);
bool EqualsIgnoringCase(const std::string& a, const std::string& b);

}  // namespace qv::admin
