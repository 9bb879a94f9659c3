// Tracing and event logging of the web agent (trace category 6, event
// category 5). Each source defines kModule.
#pragma once

#include "platform/eventtext/eventtext.h"
#include "platform/eventtext/settings.h"

namespace lantra {

inline constexpr uint32_t kTraceCategory = 6;
inline constexpr uint32_t kEventCategory = 5;

// Level-controlled event with a text insert (class = level).
inline void LogEventLevel(uint32_t level, QVSTATUS code, const char* text) {
  QVLogEventControl(level, kEventCategory, code, QV_SID_NONE, text ? text : "", 0);
}
// Unconditional event with a text insert.
inline void LogEvent(QVSTATUS code, const char* text) {
  QVLogEvent(kEventCategory, code, QV_SID_NONE, text ? text : "", 0);
}

}  // namespace lantra

// The text is formatted only when its level is traced.
#define LANTRA_TRACE(level, ...)                                                                \
  do {                                                                                          \
    if (::qv::eventtext::ActiveTraceLevels() & (level))                                         \
      QVTraceMessage((level), ::lantra::kTraceCategory, kModule, __LINE__, __VA_ARGS__);        \
  } while (0)
#define LANTRA_ENTER(name) LANTRA_TRACE(2, "Entering " name)
#define LANTRA_LEAVE(name, code) LANTRA_TRACE(4, "Leaving " name ", return code 0x%08X", static_cast<unsigned>(code))
#define LANTRA_LEAVE_VOID(name) LANTRA_TRACE(4, "Leaving " name " <void>")
