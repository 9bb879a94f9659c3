// The on/off text form of a setting: "1" or "0" with its terminator.
#pragma once

#include "platform/registry/registry.h"

namespace qv::reg {

// On when the value exists, fits in 4 bytes and is not the text "0"; its type
// is not looked at.
bool QueryOnOff(HKEY key, const char* name);

// The same for `name` under HKEY_LOCAL_MACHINE `subkey`; off when the key
// cannot be opened for reading.
bool QueryOnOff(const char* subkey, const char* name);

}  // namespace qv::reg
