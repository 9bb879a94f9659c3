// Loading a shared library by name and finding its entries.
#pragma once

#include <string>

namespace qv::dynlib {

// nullptr when the library cannot be loaded. Names without a slash are
// searched the system's way (the caller's run path, LD_LIBRARY_PATH, the
// system directories), then beside the object that holds this code and in
// "../lib" from there.
void* Open(const std::string& name);
// The running program itself, for entries a host exports to the libraries it
// loads (a program linked with -rdynamic); never unloaded.
void* OpenProgram();
// A library already loaded in this process (a new reference; Close it),
// or nullptr: never loads one.
void* OpenLoaded(const std::string& name);
// nullptr when the library has no such entry (or is null).
void* Entry(void* library, const char* name);
// Unloads a library from Open; null is ignored.
void Close(void* library);

// Entry converted to a function pointer type.
template <typename Fn>
Fn EntryAs(void* library, const char* name) {
  return reinterpret_cast<Fn>(Entry(library, name));
}

}  // namespace qv::dynlib
