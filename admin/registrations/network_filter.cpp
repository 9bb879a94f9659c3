// The network agent's mark and the network filter's registration.
#include "admin/registrations/module_files.h"
#include "admin/registrations/reg_values.h"
#include "admin/registrations/registrations.h"

namespace qv::admin {

// Both keys are created when missing, even to take the registration out. Taking it out leaves
// `Dazar` as it was.
bool SetNetworkFilterRegistration(bool on) {
  reg::Key network, msv;
  if (network.Create(reg::HKEY_LOCAL_MACHINE, kNetworkKey, reg::KEY_ALL_ACCESS) != reg::ERROR_SUCCESS ||
      msv.Create(reg::HKEY_LOCAL_MACHINE, kMsv10Key, reg::KEY_ALL_ACCESS) != reg::ERROR_SUCCESS) {
    return false;
  }
  if (!on) {
    // Another product's filter stays registered.
    std::string auth0;
    // Both names are compared after mapping to files, so any spelling of our filter matches and
    // another product's `Auth0` is kept.
    if (reg::QueryString(msv.get(), "Auth0", &auth0) == reg::ERROR_SUCCESS &&
        qv::dynlib::ModuleFile(auth0) == qv::dynlib::ModuleFile(kNetworkFilterName)) {
      reg::DeleteValue(msv.get(), "Auth0");
    }
    return true;
  }
  uint32_t installed = 1;
  // `Auth0` is written only after `Dazar` has been stored.
  return reg::SetValue(network.get(), "Dazar", reg::REG_DWORD, &installed, 4) == reg::ERROR_SUCCESS &&
         WriteString(msv.get(), "Auth0", kNetworkFilterName);
}

}  // namespace qv::admin
