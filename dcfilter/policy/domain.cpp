// Domain controllers and the filter's settings readers.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dcfilter/policy/policy.h"
#include "dcfilter/policy/policy_internal.h"
#include "platform/accounts/accounts.h"
#include "platform/registry/registry.h"

namespace {

constexpr uint32_t kBufTooSmall = 2123;  // NERR_BufTooSmall
constexpr char kFilterKey[] = "SOFTWARE\\Tavrik\\QVNetwork";
constexpr char kDefaultGroup[] = "QVNETWORK";
// 256 characters plus the terminator that getChallengeGroup forces into the last byte.
constexpr uint32_t kGroupBufferSize = 257;

}  // namespace

using namespace qv::policy;

// Copies a controller name for `domain` into `buffer` without its leading backslashes. On a domain
// controller only its own domain is served, compared without case, and the answer is this
// computer's name; elsewhere the accounts layer finds the controller. A name such as \\DC1 is
// stored as DC1, which needs 4 bytes, so a size of 3 returns kBufTooSmall.
extern "C" uint32_t GetDCMachine(const char* domain, char* buffer, uint32_t size) {
  RoutineTrace trace("GetDCMachine");
  namespace acc = qv::accounts;
  // A null domain is handled as empty text.
  const std::string wanted = domain ? domain : "";
  std::string controller;
  // Starts as no such domain, so a controller asked for another domain falls through to the
  // listing below.
  uint32_t rc = acc::kNoSuchDomain;
  if (acc::ThisMachineIsDomainController()) {
    std::string own;
    if (!acc::MachineDomain(&own)) return trace.Leave(acc::kSourceFailed);
    if (acc::EqualNoCase(own, wanted)) {
      if (!acc::ComputerName(&controller)) return trace.Leave(acc::kSourceFailed);
      rc = acc::kOk;
    } else {
      QV_POLICY_TRACE("Not on correct domain machine! Domain = %s", wanted.c_str());
    }
  } else {
    rc = acc::FindDomainController(wanted, &controller);
    // Only no such domain goes on to the listing; any other failure is returned unchanged.
    if (rc != acc::kOk && rc != acc::kNoSuchDomain) return trace.Leave(rc);
  }
  if (rc == acc::kNoSuchDomain) {
    // The controllers this machine sees answer from the same settings, so
    // they know no other domain: their status, or "no such domain".
    std::vector<std::string> seen;
    // A listing that succeeds still reports no such domain; one that fails reports its own status.
    rc = acc::PrimaryDomainControllers(&seen);
    return trace.Leave(rc == acc::kOk ? acc::kNoSuchDomain : rc);
  }
  // A null buffer is reported the same way as a buffer too small.
  if (buffer == nullptr || !CopyText(buffer, size, WithoutLeadingBackslashes(controller)))
    return trace.Leave(kBufTooSmall);
  return trace.Leave(0);
}

extern "C" int IsDomainController(const char* server) {
  return qv::accounts::IsDomainControllerServer(server ? server : "") ? 1 : 0;
}

// Returns 0 when the key or value cannot be read or the value is not exactly 4 bytes; any other
// value is returned without a range check.
extern "C" uint32_t getChallengeType(void) {
  qv::reg::Key key;
  uint32_t value = 0;
  uint32_t size = sizeof value;
  if (key.Open(qv::reg::HKEY_LOCAL_MACHINE, kFilterKey, qv::reg::KEY_READ) !=
          qv::reg::ERROR_SUCCESS ||
      qv::reg::QueryValue(key.get(), "Enabled", nullptr, &value, &size) != qv::reg::ERROR_SUCCESS ||
      size != sizeof value)
    return 0;
  return value;
}

extern "C" char* getChallengeGroup(void) {
  // Zeroed, so a shorter stored text stays terminated.
  char* group = static_cast<char*>(std::calloc(kGroupBufferSize, 1));
  if (group == nullptr) return nullptr;
  qv::reg::Key key;
  uint32_t size = kGroupBufferSize;
  if (key.Open(qv::reg::HKEY_LOCAL_MACHINE, kFilterKey, qv::reg::KEY_READ) !=
          qv::reg::ERROR_SUCCESS ||
      qv::reg::QueryValue(key.get(), "ChallengeGroup", nullptr, group, &size) !=
          qv::reg::ERROR_SUCCESS) {
    // Clears whatever the failed read left, then copies the default with its terminator; a stored
    // value of 257 characters does not fit and ends up here.
    std::memset(group, 0, kGroupBufferSize);
    std::memcpy(group, kDefaultGroup, sizeof kDefaultGroup);
  }
  // Keeps the text terminated even when a stored value fills every byte.
  group[kGroupBufferSize - 1] = '\0';
  return group;
}
