// Events for repairs the registry makes: a private key found open to others.
#include <cstdio>

#include "platform/eventtext/eventtext.h"
#include "platform/registry/registry.h"

void QVLogPrivateKeyNarrowed(const char* key_path, const char* file, uint32_t old_mode) {
  constexpr uint32_t kRuntimeCategory = 9;
  char mode[16];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(old_mode));
  const char* texts[] = {key_path, file, mode};
  QVILogEventEx(1, kRuntimeCategory, QVE_REG_PRIVATE_NARROWED, QV_SID_NONE, 3, texts);
}

namespace {

// Every process that logs events reports the registry's repairs.
struct InstallHandler {
  InstallHandler() { qv::reg::SetPermissionRepairHandler(QVLogPrivateKeyNarrowed); }
} g_install;

}  // namespace
