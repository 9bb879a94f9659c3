// The host's services to a logon module (the dispatch table), on the ui
// layer: message boxes and dialogs through the current back end, dialog
// templates looked up in the module that asks.
#pragma once

#include <cstdint>

#include "logon/wlx.h"

namespace qv::logon {

struct HostState {
  PVOID moduleContext = nullptr;  // WlxSetContextPointer
  DWORD timeoutSeconds = 120;     // WlxSetTimeout: dialogs and boxes
  DWORD pendingSas = 0;           // WlxSasNotify, 0 for none
};

// The table and the handle to pass with it (hWlx).
const WLX_DISPATCH_VERSION_1_3* HostDispatch();
HostState* HostHandle();

}  // namespace qv::logon
