// Loading a logon module by the name the settings give it, with its attach
// and detach calls.
#pragma once

#include <string>

#include "logon/wlx.h"

namespace qv::logon {

struct LoadedModule {
  void* handle = nullptr;
  bool attached = false;  // this loader called its attach
};

// Loads `name` (mapped to our file name: "msgina.dll" -> "libmsgina.so").
// A module not loaded before gets its DllMain attach call; FALSE from it
// unloads the module again. False when nothing was loaded.
bool LoadModule(const std::string& name, LoadedModule* out);
// DllMain detach (when this loader attached it), then unload.
void FreeModule(LoadedModule* module);

}  // namespace qv::logon
