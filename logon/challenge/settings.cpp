#include "logon/challenge/settings.h"

#include <cstring>

#include "logon/challenge/gate_state.h"
#include "platform/registry/on_off.h"
#include "platform/registry/registry.h"

namespace qv::logon {

bool checkRegistryValue(const char* key, const char* value) { return reg::QueryOnOff(key, value); }

uint32_t getChallengeType() {
  reg::Key k;
  uint32_t type = 0;
  if (k.Open(reg::HKEY_LOCAL_MACHINE, kLogonGateKey, reg::KEY_QUERY_VALUE) != reg::ERROR_SUCCESS) {
    return 0;
  }
  uint32_t size = sizeof type;
  if (reg::QueryValue(k.get(), "Enabled", nullptr, &type, &size) != reg::ERROR_SUCCESS ||
      size != sizeof type) {
    return 0;
  }
  return type;
}

std::string getChallengeGroup() {
  reg::Key k;
  if (k.Open(reg::HKEY_LOCAL_MACHINE, kLogonGateKey, reg::KEY_QUERY_VALUE) == reg::ERROR_SUCCESS) {
    // 256 characters and their terminator, with one byte to spare so the
    // text ends even when the stored value carries no terminator.
    char group[258] = {};
    uint32_t size = sizeof group - 1;
    if (reg::QueryValue(k.get(), "ChallengeGroup", nullptr, group, &size) ==
        reg::ERROR_SUCCESS) {
      return std::string(group, strnlen(group, size));
    }
  }
  return "QVLOCAL";
}

}  // namespace qv::logon
