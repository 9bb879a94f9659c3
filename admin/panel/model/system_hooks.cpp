/*
 * Builds the real system hooks and keeps one process-wide copy that tests may overwrite.
 * ResetHooks brings back the defaults by building them again.
 */
#include "admin/panel/model/system_hooks.h"

#include "admin/registrations/module_files.h"
#include "platform/process/start.h"
#include "platform/service/service.h"

namespace qv::panel {
namespace {

SystemHooks SystemDefaults() {
  SystemHooks hooks;
  hooks.startProgram = [](const std::vector<std::string>& argv) {
    // Our programs sit beside the system directory's libraries.
    return process::StartDetached(argv, {admin::ModuleDir() + "/../bin"}) == 0;
  };
  hooks.reboot = [] { return service::RequestReboot() == 0; };
  return hooks;
}

}  // namespace

SystemHooks& Hooks() {
  // Built on the first call only. Later calls return the same object, so any assignment through it
  // lasts until ResetHooks.
  static SystemHooks hooks = SystemDefaults();
  return hooks;
}

void ResetHooks() { Hooks() = SystemDefaults(); }

}  // namespace qv::panel
