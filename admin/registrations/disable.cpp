// What the uninstaller calls: the registrations taken out.
#include "admin/registrations/registrations.h"
#include "platform/registry/registry.h"

namespace qv::admin {

int DisableLantraWith(ConfirmFn confirmNotAtTop, void* context) {
  if (LogonGateNotAtTop()) {
    if (confirmNotAtTop == nullptr || !confirmNotAtTop(ChainMessage(280), context)) return 0;
    SetLogonModuleChain(false);
  } else {
    LocalCheck local = CheckLogonModule();
    if (local.status == 0 && local.challengeInForce) SetLogonModuleChain(false);
  }
  // The PAM lines go too: a stack that names a removed module refuses
  // every logon.
  SetLogonPamProfile(false, nullptr);
  SetPamFront(PamFront::kNetwork, false);
  SetSshDropIn(false, nullptr);
  SetRasSecurityHost(false);
  reg::Key network;
  if (network.Open(reg::HKEY_LOCAL_MACHINE, kNetworkKey, reg::KEY_ALL_ACCESS) == reg::ERROR_SUCCESS) {
    uint32_t off = 0;
    reg::SetValue(network.get(), "Enabled", reg::REG_DWORD, &off, 4);
  }
  return 1;
}

}  // namespace qv::admin
