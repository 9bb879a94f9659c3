/*
 * Checks that run before a proxy test: whether the caller is root, whether the agent's registry
 * key and certificate file are present, which domains the machine knows of, and where a domain's
 * controller is. LookupController and ResolveDomain turn accounts-layer statuses into message
 * texts through AccountsErrorText and FillMessage. ProxyTestAvailable also binds the runtime into
 * the caller's RuntimeApi.
 */
#include "tools/passprobe/proxy_checks.h"

#include <unistd.h>

#include "platform/accounts/accounts.h"
#include "platform/registry/registry.h"
#include "tools/passprobe/probe.h"

namespace qv::probe {

std::string FillMessage(const char* format, const std::string& text) {
  std::string out = format;
  size_t at = out.find("%s");
  // Only the first %s is replaced; a format without one comes back unchanged.
  if (at != std::string::npos) out.replace(at, 2, text);
  return out;
}

bool HasProxyRight() { return ::geteuid() == 0; }

bool RootCertificateInstalled() {
  qv::reg::Key key;
  std::string path;
  // Each step runs only if the one before it succeeded: the key must open, CACertPath must be a
  // non-empty string, and that path must exist.
  return key.Open(qv::reg::HKEY_LOCAL_MACHINE, "SOFTWARE\\Tavrik\\QVNetwork", qv::reg::KEY_READ) ==
             qv::reg::ERROR_SUCCESS &&
         qv::reg::QueryString(key.get(), "CACertPath", &path) == qv::reg::ERROR_SUCCESS && !path.empty() &&
         ::access(path.c_str(), F_OK) == 0;
}

bool ProxyTestAvailable(RuntimeApi* api) {
  std::string why;
  // The runtime is bound even without the right, so api may hold live entries when this returns
  // false.
  const bool bound = BindRuntime(api, &why);
  const bool right = HasProxyRight();
  if (bound && !right) {
    // The network agent's key holds its key pair and is private: a user
    // without the right cannot open it, which says the agent is installed.
    qv::reg::Key key;
    const bool hidden = key.Open(qv::reg::HKEY_LOCAL_MACHINE, "SOFTWARE\\Tavrik\\QVNetwork", qv::reg::KEY_READ) ==
                        qv::reg::ERROR_ACCESS_DENIED;
    if (hidden || RootCertificateInstalled()) ShowMessage(kMsgNoTcbRight, kIconExclamation);
  }
  return bound && right;
}

std::string AccountsErrorText(uint32_t status) {
  switch (status) {
    case qv::accounts::kNoSuchDomain:
      return "The specified domain either does not exist or could not be contacted.";
    case qv::accounts::kDcNotFound:
      return "Could not find domain controller for this domain.";
    case qv::accounts::kSourceFailed:
      return "The account database cannot be read.";
    case qv::accounts::kNoMemory:
      return "Not enough storage is available to process this command.";
    default:
      // Any other status shows as its number, e.g. 5 gives "Error 5.".
      return "Error " + std::to_string(status) + ".";
  }
}

std::vector<std::string> OtherDomains(const std::string& own) {
  std::vector<std::string> domains;
  qv::reg::Key key;
  if (key.Open(qv::reg::HKEY_LOCAL_MACHINE, qv::accounts::kDomainsKey, qv::reg::KEY_READ) != qv::reg::ERROR_SUCCESS)
    return domains;
  // At most 256 subkeys are read; the first status other than success or too-long data ends the
  // walk.
  for (uint32_t i = 0; i < 256; ++i) {
    char name[qv::accounts::kMaxDomainName + 1] = {};
    uint32_t size = sizeof name;
    qv::reg::LSTATUS status = qv::reg::EnumKey(key.get(), i, name, &size);
    if (status == qv::reg::ERROR_MORE_DATA) continue;  // no domain name is that long
    if (status != qv::reg::ERROR_SUCCESS) break;
    // The machine's own domain is left out, compared without regard to case.
    if (!qv::accounts::EqualNoCase(name, own)) domains.push_back(name);
  }
  return domains;
}

uint32_t LookupController(const std::string& domain, std::string* controller) {
  controller->clear();
  std::string own;
  uint32_t status = qv::accounts::kOk;
  // On a domain controller asked for its own domain, the computer name is the answer and no lookup
  // is made.
  if (qv::accounts::ThisMachineIsDomainController() && qv::accounts::MachineDomain(&own) &&
      qv::accounts::EqualNoCase(own, domain)) {
    if (!qv::accounts::ComputerName(controller)) status = qv::accounts::kDcNotFound;
  } else {
    status = qv::accounts::FindDomainController(domain, controller);
  }
  if (status != qv::accounts::kOk) {
    controller->clear();
    return status;
  }
  // Leading backslashes are stripped, so "\\DC1" gives "DC1"; a name made only of backslashes is
  // erased entirely, and that empty result is reported as kDcNotFound.
  controller->erase(0, controller->find_first_not_of('\\'));
  return controller->empty() ? qv::accounts::kDcNotFound : qv::accounts::kOk;
}

bool ResolveDomain(std::string* domain, std::string* controller, std::string* message, bool controllerFallback95) {
  // A given domain is kept; an empty one is taken from the machine, and if that fails the message
  // always carries the no-such-domain text.
  if (domain->empty() && !qv::accounts::MachineDomain(domain)) {
    *message = FillMessage(kMsgNoWorkstationInfo, AccountsErrorText(qv::accounts::kNoSuchDomain));
    return false;
  }
  if (controller->empty()) {
    uint32_t status = LookupController(*domain, controller);
    if (status != qv::accounts::kOk) {
      *message = FillMessage(controllerFallback95 ? kMsgNoController95 : kMsgNoController, AccountsErrorText(status));
      return false;
    }
  }
  return true;
}

}  // namespace qv::probe
