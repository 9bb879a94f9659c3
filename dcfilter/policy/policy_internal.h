// Shared by the challenge policy's units: tracing and small helpers.
#pragma once

#include <cstdint>
#include <string>

#include "platform/eventtext/eventtext.h"

namespace qv::policy {

inline constexpr uint32_t kCategory = 6;
inline constexpr char kModule[] = "QVPOLICY";

// Traces "Entering <name>" now and "Leaving <name>, return code=<rc>" when
// Leave is called.
class RoutineTrace {
 public:
  explicit RoutineTrace(const char* name) : name_(name) {
    QVTraceMessage(2, kCategory, kModule, __LINE__, "Entering %s", name_);
  }
  uint32_t Leave(uint32_t rc) const {
    QVTraceMessage(4, kCategory, kModule, __LINE__, "Leaving %s, return code=0x%X", name_, rc);
    return rc;
  }

 private:
  const char* name_;
};

#define QV_POLICY_TRACE(...) \
  QVTraceMessage(8, qv::policy::kCategory, qv::policy::kModule, __LINE__, __VA_ARGS__)

// Copies `text` into `dst` (`size` bytes); false when it does not fit.
bool CopyText(char* dst, size_t size, const std::string& text);

// The part after the last backslash of a record's full name.
std::string ShortNameOf(const char* fullName);

// `name` without two leading backslashes.
std::string WithoutLeadingBackslashes(const std::string& name);

}  // namespace qv::policy
