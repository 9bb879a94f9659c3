/*
 * Caches one formatted time, calling strftime again only when the time differs from the last one
 * formatted.
 */
#include "web/host/time_text.h"

namespace webgated {

const std::string& TimeText::Format(time_t t, bool local, const char* format) {
  if (t != formatted_ || text_.empty()) {
    char buf[64];
    struct tm tm;
    if (local) {
      localtime_r(&t, &tm);
    } else {
      gmtime_r(&t, &tm);
    }
    // strftime gives 0 when the text exceeds 64 bytes; the empty text makes the next call format
    // again.
    text_ = strftime(buf, sizeof buf, format, &tm) ? buf : "";
    formatted_ = t;
  }
  return text_;
}

}  // namespace webgated
