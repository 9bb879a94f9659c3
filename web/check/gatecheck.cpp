/*
 * Implements the filter checker. At registration, GetFilterVersion opens the agent library already
 * loaded in this process and reads its exported bAlive. When that reads nonzero it registers with
 * the order flag alone. Otherwise it also asks for port and URL-map notifications, so OnUrlMap
 * runs for each request. OnUrlMap reads DisableOnFail for the request's site and, unless it reads
 * 0, answers with the fixed 500 page and ends the request.
 */
#include "web/check/gatecheck.h"

#include <cstdint>

#include "platform/dynlib/dynlib.h"
#include "web/filter.h"
#include "web/metabase_ops.h"
#include "web/trace.h"

namespace lantra {
namespace {
constexpr char kModule[] = "GateCheck";
}  // namespace

bool CLantraCheckFilter::GetFilterVersion(host::FilterVersion* version) {
  version->flags = FilterOrderFlag();
  version->description = "Vexa Web Access Authentication Watchdog Filter";
  void* agent = qv::dynlib::OpenLoaded(agent_);
  auto* alive = static_cast<const int32_t*>(qv::dynlib::Entry(agent, "bAlive"));
  // A missing library or symbol counts the same as bAlive 0.
  bool running = alive && *alive != 0;
  qv::dynlib::Close(agent);
  if (running) {
    LANTRA_TRACE(8, "Filter alive");
    return true;
  }
  LANTRA_TRACE(8,
               "Vexa Lantra filter library was not found to be Alive.  webgated or nginx will be disabled (if DisableOnFail is set) for "
               "security reasons.");
  version->flags |= host::SF_NOTIFY_SECURE_PORT | host::SF_NOTIFY_NONSECURE_PORT | host::SF_NOTIFY_URL_MAP;
  return true;
}

host::FilterStatus CLantraCheckFilter::OnUrlMap(host::FilterRequest& request, const char* url, const char*) {
  // The site path is built from the INSTANCE_ID server variable, for example "/LM/W3SVC/1".
  std::string site = "/LM/W3SVC/" + host::ReadServerVariable(request, "INSTANCE_ID", 32);
  uint32_t disable = 1;
  // A failed lookup keeps disable at 1, so a setting that cannot be read blocks requests rather
  // than letting them through.
  if (qv::mb::Failed(Lantra_GetDisableOnFail(nullptr, site.c_str(), &disable))) {
    LANTRA_TRACE(8, "Lantra_GetDisableOnFail() Failure");
    disable = 1;
  }
  LANTRA_TRACE(4, "Leaving CLantraCheckFilter::DisableOnFail() %s",
               disable ? "Will disable server" : "Will not disable server");
  if (!disable) return host::FilterStatus::kNextNotification;
  LANTRA_TRACE(8, "Not going to let the URL <%s> go through.  Something is wrong with Lantra.", url ? url : "");
  request.SendResponseHeader(kCheckStatus, "Content-Type: text/html\r\n\r\n");
  request.WriteClient(kCheckPage, sizeof kCheckPage - 1);
  return host::FilterStatus::kFinished;
}

}  // namespace lantra
