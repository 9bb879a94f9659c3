// Which protections are installed, and the repairs the checks make.
#include <cstring>

#include "admin/registrations/module_files.h"
#include "admin/registrations/reg_values.h"
#include "admin/registrations/registrations.h"
#include "platform/kobj/kobj.h"

namespace qv::admin {
namespace {

constexpr size_t kModuleNameLimit = 260;
constexpr size_t kAuth0Limit = 512;

}  // namespace

// Create reports AlreadyExists only when another holder already has the marker open.
bool LogonGateLoaded() {
  // The marker exists only while a process holds it open.
  kobj::Mutex marker;
  kobj::OpenStatus s = marker.Create(kLogonGateLoadedMutex, false, kobj::Access::Everyone);
  return s == kobj::OpenStatus::AlreadyExists;
}

// When `GinaDLL` names logongate and its file exists, the challenge is in force. When the file is
// missing, the stale `GinaDLL` is deleted as a repair and the flag stays false. When logongate is
// not registered, the flag follows whether it is loaded. `status` depends only on the file.
LocalCheck CheckLogonModule() {
  LocalCheck out;
  bool present = ModulePresent(kLogonGateModule);
  reg::Key key;
  std::string gina;
  if (key.Open(reg::HKEY_LOCAL_MACHINE, kWinlogonKey, reg::KEY_ALL_ACCESS) == reg::ERROR_SUCCESS &&
      ReadBoundedString(key.get(), "GinaDLL", kModuleNameLimit, &gina) &&
      EqualsIgnoringCase(gina, kLogonGateModule)) {
    if (present) {
      out.challengeInForce = true;
    } else {
      reg::DeleteValue(key.get(), "GinaDLL");
    }
  } else {
    out.challengeInForce = LogonGateLoaded();
  }
  out.status = present ? 0 : kLocalNotInstalled;
  return out;
}

// This is true only when logongate is loaded while `GinaDLL` names some other, non-empty module. A
// key or value that cannot be read gives false.
bool LogonGateNotAtTop() {
  if (!LogonGateLoaded()) return false;
  reg::Key key;
  std::string gina;
  return key.Open(reg::HKEY_LOCAL_MACHINE, kWinlogonKey, reg::KEY_READ) == reg::ERROR_SUCCESS &&
         ReadBoundedString(key.get(), "GinaDLL", kModuleNameLimit, &gina) && !gina.empty() &&
         !EqualsIgnoringCase(gina, kLogonGateModule);
}

// A missing dialhost program or a missing RAS key or parameters key reports remote access as not
// installed, with `securityOn` left at its default.
RemoteCheck CheckRemoteAccess() {
  RemoteCheck out;
  reg::Key ras, parameters;
  // dialhost's program, and the keys its package registers for it.
  if (!ProgramPresent(kDialHostProgram) ||
      ras.Open(reg::HKEY_LOCAL_MACHINE, kRasKey, reg::KEY_ALL_ACCESS) != reg::ERROR_SUCCESS ||
      parameters.Open(reg::HKEY_LOCAL_MACHINE, kRemoteAccessParametersKey, reg::KEY_ALL_ACCESS) !=
          reg::ERROR_SUCCESS) {
    out.status = kRasNotInstalled;
    return out;
  }
  bool present = ModulePresent(kDialGateModule);
  reg::Key host;
  std::string path;
  // `DllPath` is compared unexpanded against the registered text. When it matches but the dialgate
  // file is gone, the value is deleted as a repair.
  if (host.Open(reg::HKEY_LOCAL_MACHINE, kRasSecurityHostKey, reg::KEY_ALL_ACCESS) ==
          reg::ERROR_SUCCESS &&
      ReadBoundedString(host.get(), "DllPath", kModuleNameLimit, &path) &&
      EqualsIgnoringCase(path, kDialGateHostPath)) {
    if (present) {
      out.securityOn = true;
    } else {
      reg::DeleteValue(host.get(), "DllPath");
    }
  }
  out.status = present ? 0 : kRemoteNotInstalled;
  return out;
}

// Either host will do. The result is 0 only when the webgate module's file also exists.
uint32_t CheckWeb() {
  // A host: webgated or the nginx module. The agent's schema and global key
  // are written by the host when it first starts, so they are not asked for.
  if (!ProgramPresent(kWebHostProgram) && !NginxModulePresent())
    return kWebServerNotInstalled;
  return ModulePresent(kWebGateModule) ? 0 : kWebNotInstalled;
}

uint32_t CheckNetwork() {
  reg::Key network;
  uint32_t dazar = 0;
  uint32_t size = sizeof dazar;
  // `Dazar` must be exactly four bytes and nonzero; anything else counts as the agent not
  // installed.
  if (network.Open(reg::HKEY_LOCAL_MACHINE, kNetworkKey, reg::KEY_READ) != reg::ERROR_SUCCESS ||
      reg::QueryValue(network.get(), "Dazar", nullptr, &dazar, &size) != reg::ERROR_SUCCESS ||
      size != sizeof dazar || dazar == 0) {
    return kNetworkNotInstalled;
  }
  reg::Key msv;
  std::string auth0;
  if (msv.Open(reg::HKEY_LOCAL_MACHINE, kMsv10Key, reg::KEY_READ) != reg::ERROR_SUCCESS ||
      !ReadBoundedString(msv.get(), "Auth0", kAuth0Limit, &auth0) || auth0.empty()) {
    return kNetworkFilterNotInstalled;
  }
  // An extensionless `Auth0`, such as "dcfilter", becomes "dcfilter.dll", the platform form
  // ModulePresent maps to a file.
  if (auth0.find('.') == std::string::npos) auth0 += ".dll";
  return ModulePresent(auth0) ? 0 : kNetworkFilterNotInstalled;
}

}  // namespace qv::admin
