// The one table of status and event texts, and the formatter over it.
#include <cstdio>
#include <cstring>

#include <string>

#include "platform/eventtext/event_record.h"
#include "platform/eventtext/eventtext.h"

extern "C" {

// Each code in qvcodes/all.def becomes its own case label. QV_ALIAS expands to nothing, so an
// alias adds no label of its own. A code not in the table falls through to a null return, which
// QVFormatError turns into an "Unknown status" text.
const char* QVStatusText(QVSTATUS code) {
  switch (code) {
    case QV_OK:
      return "The operation completed successfully";
#define QV_CODE(name, value, text) \
  case value:                      \
    return text;
#define QV_ALIAS(name, other)
#include "qvcodes/all.def"
#undef QV_ALIAS
#undef QV_CODE
  }
  return nullptr;
}

char* QVFormatError(char* buffer, size_t size, const char* format, QVSTATUS code) {
  if (!buffer || size == 0) return buffer;
  char text[512];
  if (const char* known = QVStatusText(code)) {
    // A status message has no inserts.
    try {
      std::snprintf(text, sizeof text, "%s", qv::eventtext::WithoutInserts(known).c_str());
    } catch (...) {
      std::snprintf(text, sizeof text, "%s", known);
    }
  } else {
    std::snprintf(text, sizeof text, "Unknown status 0x%08X", code);
  }
  // Only the first "%s" in format is replaced, and any other conversion is copied as plain text.
  // For example, "Open failed: %s." with an unknown code 5 gives "Open failed: Unknown status
  // 0x00000005.", and the result is cut to fit size. With no format, the status text alone is
  // written.
  const char* at = format ? std::strstr(format, "%s") : nullptr;
  if (!at) {
    std::snprintf(buffer, size, "%s", format ? format : text);
  } else {
    std::snprintf(buffer, size, "%.*s%s%s", static_cast<int>(at - format), format, text, at + 2);
  }
  return buffer;
}

// The same four stars stand for a secret of any length, so its length never shows.
const char* QVMask(const char* secret) {
  if (!secret) return "<null>";
  return *secret ? "****" : "<empty>";
}

}  // extern "C"
