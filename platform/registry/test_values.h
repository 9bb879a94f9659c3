// Test helpers: write one value of a key below HKEY_LOCAL_MACHINE, creating
// the key.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "platform/registry/registry.h"

namespace qv::reg::testing {

// Creates the key, or opens it if it exists, with full access. A failed ASSERT ends only this
// helper, not the calling test body.
inline void SetTextValue(const std::string& key, const char* name, const std::string& value) {
  Key k;
  ASSERT_EQ(k.Create(HKEY_LOCAL_MACHINE, key.c_str(), KEY_ALL_ACCESS), ERROR_SUCCESS) << key;
  // The stored size includes the terminating NUL, so "abc" is written as 4 bytes.
  ASSERT_EQ(SetValue(k.get(), name, REG_SZ, value.c_str(), static_cast<uint32_t>(value.size() + 1)),
            ERROR_SUCCESS);
}

inline void SetDwordValue(const std::string& key, const char* name, uint32_t value) {
  Key k;
  ASSERT_EQ(k.Create(HKEY_LOCAL_MACHINE, key.c_str(), KEY_ALL_ACCESS), ERROR_SUCCESS) << key;
  // Stores the four bytes of value as REG_DWORD, in this machine's byte order.
  ASSERT_EQ(SetValue(k.get(), name, REG_DWORD, &value, sizeof value), ERROR_SUCCESS);
}

}  // namespace qv::reg::testing
