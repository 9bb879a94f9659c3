// The remote-access security host registration that dialhost follows.
#include "admin/registrations/module_files.h"
#include "admin/registrations/reg_values.h"
#include "admin/registrations/registrations.h"

namespace qv::admin {

// The `SecurityHost` key is deleted in both directions, so turning the host on recreates it
// holding only `DllPath`.
bool SetRasSecurityHost(bool on) {
  reg::Key ras, parameters;
  if (ras.Open(reg::HKEY_LOCAL_MACHINE, kRasKey, reg::KEY_ALL_ACCESS) != reg::ERROR_SUCCESS)
    return false;
  bool haveParameters = parameters.Open(reg::HKEY_LOCAL_MACHINE, kRemoteAccessParametersKey,
                                        reg::KEY_ALL_ACCESS) == reg::ERROR_SUCCESS;
  reg::DeleteKey(ras.get(), "SecurityHost");
  if (!on) {
    if (haveParameters) reg::DeleteValue(parameters.get(), "SecurityHostTime");
    return true;
  }
  reg::Key host;
  if (host.Create(ras.get(), "SecurityHost", reg::KEY_ALL_ACCESS) != reg::ERROR_SUCCESS) return false;
  // The path is stored as REG_EXPAND_SZ, with %SystemRoot% left unexpanded.
  bool pathWritten = WriteString(host.get(), "DllPath", kDialGateHostPath, reg::REG_EXPAND_SZ);
  bool timeWritten = false;
  if (haveParameters) {
    uint32_t seconds = kSecurityHostTime;
    timeWritten = reg::SetValue(parameters.get(), "SecurityHostTime", reg::REG_DWORD, &seconds, 4) ==
                  reg::ERROR_SUCCESS;
  }
  // A missing parameters key makes the result false even though `DllPath` was written.
  return pathWritten && timeWritten;
}

}  // namespace qv::admin
