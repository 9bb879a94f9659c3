#pragma once
#include "logon/wlx.h"
namespace qv::logon {
// The table handed to the next module: each slot traces and calls the same
// slot of the host's saved table.
const WLX_DISPATCH_VERSION_1_3* SubstituteDispatch();
}  // namespace qv::logon
