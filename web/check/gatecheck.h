// The filter checker: a second filter that refuses every request of a site
// with DisableOnFail when the web agent is loaded but did not start.
#pragma once

#include <string>

#include "web/host.h"

namespace lantra {

class CLantraCheckFilter : public host::Filter {
 public:
  // `agent_library`: the agent's library as loaded in this process.
  explicit CLantraCheckFilter(std::string agent_library = "libwebgate.so") : agent_(std::move(agent_library)) {}
  bool GetFilterVersion(host::FilterVersion* version) override;
  host::FilterStatus OnUrlMap(host::FilterRequest& request, const char* url, const char* physical_path) override;

 private:
  std::string agent_;
};

inline constexpr char kCheckStatus[] = "500 Security Filter Not Loaded Error";
inline constexpr char kCheckPage[] =
    "<HEAD><TITLE>HTTP Error 500</TITLE></HEAD><BODY><H1>Web Server Security Configuration Error</H1>Contact "
    "Administrator</BODY>";

}  // namespace lantra
