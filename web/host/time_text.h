// A time as text, formatted again only when the time changes: the access
// log's stamp changes once a second, a file's Last-Modified date rarely.
#pragma once

#include <ctime>
#include <string>

namespace webgated {

class TimeText {
 public:
  // `t` in `format` (strftime), in local time or UTC.
  const std::string& Format(time_t t, bool local, const char* format);

 private:
  time_t formatted_ = -1;
  std::string text_;
};

}  // namespace webgated
