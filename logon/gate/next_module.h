// The next logon module: which one, its entry points, and the loop check.
#pragma once

#include "logon/gate/module_loader.h"
#include "logon/wlx.h"

namespace qv::logon {

// Entry points in binding order: name, type.
#define QV_WLX_ENTRIES(X)                                  \
  X(WlxNegotiate, PFWLXNEGOTIATE)                          \
  X(WlxInitialize, PFWLXINITIALIZE)                        \
  X(WlxDisplaySASNotice, PFWLXDISPLAYSASNOTICE)            \
  X(WlxLoggedOutSAS, PFWLXLOGGEDOUTSAS)                    \
  X(WlxActivateUserShell, PFWLXACTIVATEUSERSHELL)          \
  X(WlxLoggedOnSAS, PFWLXLOGGEDONSAS)                      \
  X(WlxIsLockOk, PFWLXISLOCKOK)                            \
  X(WlxDisplayLockedNotice, PFWLXDISPLAYLOCKEDNOTICE)      \
  X(WlxWkstaLockedSAS, PFWLXWKSTALOCKEDSAS)                \
  X(WlxIsLogoffOk, PFWLXISLOGOFFOK)                        \
  X(WlxLogoff, PFWLXLOGOFF)                                \
  X(WlxShutdown, PFWLXSHUTDOWN)                            \
  X(WlxScreenSaverNotify, PFWLXSCREENSAVERNOTIFY)          \
  X(WlxStartApplication, PFWLXSTARTAPPLICATION)            \
  X(WlxNetworkProviderLoad, PFWLXNETWORKPROVIDERLOAD)      \
  X(WlxDisplayStatusMessage, PFWLXDISPLAYSTATUSMESSAGE)    \
  X(WlxGetStatusMessage, PFWLXGETSTATUSMESSAGE)            \
  X(WlxRemoveStatusMessage, PFWLXREMOVESTATUSMESSAGE)      \
  X(CtxSetWlxProcAddr, PFCTXSETWLXPROCADDR)

struct NextModule {
  LoadedModule module;
  // A module loaded by loop recovery; the one before stays loaded.
  LoadedModule replaced;
#define QV_DECLARE_ENTRY(name, type) type msgina##name = nullptr;
  QV_WLX_ENTRIES(QV_DECLARE_ENTRY)
#undef QV_DECLARE_ENTRY
  bool preNegotiationSeen = false;
  bool negotiatedOnce = false;
};

NextModule& Next();

// Reads QVNextGina (deleting a value that names a missing module), else
// loads "msgina.dll"; when nothing loads: error box and reboot request.
bool LoadNextGina();
void BindNextGina();
// False when the user chose to reboot.
bool CheckGinaLoop();
void UnloadNextGina();

}  // namespace qv::logon
