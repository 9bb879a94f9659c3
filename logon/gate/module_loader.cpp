/*
 * Loads a logon module's library by the name the settings use and runs its DllMain attach,
 * recording in LoadedModule whether this loader made that call so FreeModule detaches only what it
 * attached. A library already mapped in the process is reused without a second attach.
 */
#include "logon/gate/module_loader.h"

#include <dlfcn.h>

#include "platform/dynlib/dynlib.h"
#include "platform/dynlib/module_names.h"

namespace qv::logon {

bool LoadModule(const std::string& name, LoadedModule* out) {
  *out = LoadedModule{};
  std::string file = dynlib::ModuleFile(name);
  if (file.empty()) return false;
  // RTLD_NOLOAD only probes, so a non-null handle means the library was already mapped and its
  // attach has already run.
  void* before = ::dlopen(file.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (before != nullptr) {
    out->handle = before;  // already in the process: attached by its loader
    return true;
  }
  void* handle = dynlib::Open(file);
  if (handle == nullptr) return false;
  auto attach = dynlib::EntryAs<PFDLLMAIN>(handle, "DllMain");
  if (attach != nullptr && !attach(handle, DLL_PROCESS_ATTACH, nullptr)) {
    dynlib::Close(handle);
    return false;
  }
  out->handle = handle;
  out->attached = attach != nullptr;
  return true;
}

void FreeModule(LoadedModule* module) {
  if (module->handle == nullptr) return;
  if (module->attached) {
    auto detach = dynlib::EntryAs<PFDLLMAIN>(module->handle, "DllMain");
    if (detach != nullptr) detach(module->handle, DLL_PROCESS_DETACH, nullptr);
  }
  dynlib::Close(module->handle);
  *module = LoadedModule{};
}

}  // namespace qv::logon
