/*
 * Overrides the dialog library and the dialog time from the registry when values are present. A
 * non-empty DllPath is mapped to a module file, which is used if the mapping gives a name.
 * SecurityHostTime counts only from 1 to 86400 seconds. Anything missing leaves config unchanged.
 */
#include "remote/host/registration.h"

#include "platform/dynlib/module_names.h"
#include "platform/registry/registry.h"

namespace dialhost {

void ApplySecurityHostRegistration(Config* config) {
  qv::reg::Key host;
  std::string path;
  if (host.Open(qv::reg::HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\RAS\\SecurityHost", qv::reg::KEY_READ) ==
          qv::reg::ERROR_SUCCESS &&
      qv::reg::QueryString(host.get(), "DllPath", &path) == qv::reg::ERROR_SUCCESS && !path.empty()) {
    std::string file = qv::dynlib::ModuleFile(path);
    if (!file.empty()) config->library = file;
  }
  qv::reg::Key parameters;
  uint32_t seconds = 0;
  if (parameters.Open(qv::reg::HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\RemoteAccess\\Parameters",
                      qv::reg::KEY_READ) == qv::reg::ERROR_SUCCESS &&
      qv::reg::QueryDword(parameters.get(), "SecurityHostTime", &seconds) == qv::reg::ERROR_SUCCESS &&
      seconds > 0 && seconds <= 86400) {
    config->dialogTime = seconds;
  }
}

}  // namespace dialhost
