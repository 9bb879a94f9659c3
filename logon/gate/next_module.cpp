/*
 * Keeps one process-wide NextModule in a function-local static and takes it through its life.
 * LoadNextGina picks and loads the module, and BindNextGina resolves its entry points into the
 * msgina-prefixed fields. CheckGinaLoop lets the first negotiation through and treats any later
 * one as a loop. UnloadNextGina frees both held modules and clears the entry points. Binding reads
 * module.handle, so it must follow loading.
 */
#include "logon/gate/next_module.h"

#include <cstring>

#include "logon/challenge/gate_state.h"
#include "platform/dynlib/dynlib.h"
#include "platform/dynlib/module_names.h"
#include "platform/eventtext/eventtext.h"
#include "platform/registry/registry.h"
#include "platform/service/service.h"
#include "platform/ui/ui.h"

namespace qv::logon {
namespace {

constexpr char kModule[] = "GNDLLENT";

void AskReboot() {
  int error = service::RequestReboot();
  if (error != 0) QV_TRACE(8, 6, kModule, "Reboot request failed, err=%d", error);
}

}  // namespace

NextModule& Next() {
  static NextModule next;
  return next;
}

bool LoadNextGina() {
  NextModule& n = Next();
  reg::Key key;
  if (key.Open(reg::HKEY_LOCAL_MACHINE, kWinlogonKey, reg::KEY_ALL_ACCESS) == reg::ERROR_SUCCESS) {
    // 260 bytes with the terminator; one more keeps an unterminated value a
    // text.
    char name[261] = {};
    // The size passed leaves out the extra byte, so even a full 260-byte value keeps name[260] as
    // a zero terminator.
    uint32_t size = sizeof name - 1;
    if (reg::QueryValue(key.get(), "QVNextGina", nullptr, name, &size) == reg::ERROR_SUCCESS &&
        name[0] != '\0') {
      QV_TRACE(8, 6, kModule, "Found another GINA dll: %s", name);
      if (!LoadModule(name, &n.module)) {
        QV_TRACE(8, 6, kModule, "Failed to load %s, deleting it from the winlogon registry", name);
        // Removing the value means the next call finds no QVNextGina and goes straight to the
        // default module.
        reg::DeleteValue(key.get(), "QVNextGina");
      }
    }
  }
  // The key is closed before the fallback load and any message box, so it is not held open during
  // them.
  key.reset();
  if (n.module.handle != nullptr) return true;
  QV_TRACE(8, 6, kModule, "Did not find another valid GINA, loading msgina.dll");
  if (LoadModule(dynlib::kDefaultNextLogonModule, &n.module)) return true;
  ui::ShowMessageBox("ERROR",
                     "The next logon module (libmsgina.so) failed to load. Contact system Administrator.\nHit OK to Reboot.",
                     MB_SYSTEMMODAL | MB_ICONHAND, 0);
  AskReboot();
  return false;
}

void BindNextGina() {
  NextModule& n = Next();
#define QV_BIND_ENTRY(name, type) \
  n.msgina##name = dynlib::EntryAs<type>(n.module.handle, #name);
  // Expands to one assignment per QV_WLX_ENTRIES line, each looking the export up by its
  // stringised name, e.g. msginaWlxLogoff from "WlxLogoff".
  QV_WLX_ENTRIES(QV_BIND_ENTRY)
#undef QV_BIND_ENTRY
}

bool CheckGinaLoop() {
  NextModule& n = Next();
  if (!n.negotiatedOnce) {
    n.negotiatedOnce = true;
    return true;
  }
  int answer = ui::ShowMessageBox(
      "WARNING",
      "Logon-module loop detected. Contact system Administrator.\nHit OK to attempt recovery. Hit Cancel "
      "to Reboot.",
      MB_SYSTEMMODAL | MB_OKCANCEL | MB_ICONHAND, 0);
  if (answer != IDOK) {
    QV_TRACE(8, 6, kModule, "GINA loop detected, user chose reboot");
    AskReboot();
    return false;
  }
  QV_TRACE(8, 6, kModule, "logongate.dll is looping");
  LoadedModule recovered;
  if (LoadModule(dynlib::kDefaultNextLogonModule, &recovered)) {
    // Only the first recovery parks the original module in replaced; a later one frees the
    // previous recovery copy, so at most two modules are held.
    if (n.replaced.handle == nullptr) {
      n.replaced = n.module;
    } else {
      FreeModule(&n.module);
    }
    n.module = recovered;
  }
  return true;
}

void UnloadNextGina() {
  NextModule& n = Next();
  FreeModule(&n.module);
  FreeModule(&n.replaced);
#define QV_CLEAR_ENTRY(name, type) n.msgina##name = nullptr;
  QV_WLX_ENTRIES(QV_CLEAR_ENTRY)
#undef QV_CLEAR_ENTRY
}

}  // namespace qv::logon
