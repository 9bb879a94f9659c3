// The on/off form of a setting: the panel writes the texts "1" and "0" with
// their terminator; administrators may write a DWORD.
#pragma once

#include "platform/registry/registry.h"

namespace qv::reg {

// On when the value exists, fits in 4 bytes and is neither the text "0" nor a
// REG_DWORD 0. Any other value of at most 4 bytes is on, whatever its type.
bool QueryOnOff(HKEY key, const char* name);

// The same for `name` under HKEY_LOCAL_MACHINE `subkey`; off when the key
// cannot be opened for reading.
bool QueryOnOff(const char* subkey, const char* name);

}  // namespace qv::reg
