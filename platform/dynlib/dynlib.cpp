#include "platform/dynlib/dynlib.h"

#include <dlfcn.h>

namespace qv::dynlib {

namespace {

// The directory of the object this code is linked into.
std::string OwnDirectory() {
  Dl_info info;
  if (::dladdr(reinterpret_cast<void*>(&OwnDirectory), &info) == 0 || info.dli_fname == nullptr) {
    return "";
  }
  std::string path = info.dli_fname;
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "" : path.substr(0, slash);
}

}  // namespace

void* Open(const std::string& name) {
  void* library = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library != nullptr || name.find('/') != std::string::npos) return library;
  // The search above follows the run path of whoever called dlopen, which
  // is not this object when a sanitizer runtime intercepts the call: look
  // beside this object, and in the library directory beside a program's.
  std::string dir = OwnDirectory();
  if (dir.empty()) return nullptr;
  for (const std::string& candidate : {dir + "/" + name, dir + "/../lib/" + name}) {
    library = ::dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library != nullptr) return library;
  }
  return nullptr;
}

void* OpenProgram() { return ::dlopen(nullptr, RTLD_NOW); }

void* OpenLoaded(const std::string& name) { return ::dlopen(name.c_str(), RTLD_NOW | RTLD_NOLOAD); }

void* Entry(void* library, const char* name) {
  return library != nullptr ? ::dlsym(library, name) : nullptr;
}

void Close(void* library) {
  if (library != nullptr) ::dlclose(library);
}

}  // namespace qv::dynlib
