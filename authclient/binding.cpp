#include "authclient/binding.h"

#include "platform/dynlib/dynlib.h"
#include "platform/dynlib/module_names.h"

#include <string>

namespace kel {
namespace {

const char* const kNames[] = {
#define KEL_ENTRY(name) #name,
#include "authclient/entries.def"
#undef KEL_ENTRY
};
static_assert(sizeof kNames / sizeof kNames[0] == kClientEntryCount);

void* DlLookup(void* library, const char* name) { return qv::dynlib::Entry(library, name); }

}  // namespace

const char* const* ClientEntryNames() { return kNames; }

bool FillClientApi(void* (*lookup)(void* context, const char* name), void* context, ClientApi* api) {
  ClientApi table;
  bool complete = true;
#define KEL_ENTRY(name)                                                          \
  table.name = reinterpret_cast<decltype(table.name)>(lookup(context, #name)); \
  if (!table.name) complete = false;
#include "authclient/entries.def"
#undef KEL_ENTRY
  *api = complete ? table : ClientApi{};
  return complete;
}

QVSTATUS BindClient(const char* name, ClientBinding* out) {
  *out = ClientBinding{};
  if (!name || !*name) return QVS_AM_AUTHCLIENT_FAILED;
  void* library = qv::dynlib::Open(qv::dynlib::ModuleFile(name));
  if (!library) return QVS_AM_AUTHCLIENT_FAILED;
  ClientApi api;
  if (!FillClientApi(DlLookup, library, &api)) {
    qv::dynlib::Close(library);
    return QVS_AM_AUTHCLIENT_FAILED;
  }
  out->library = library;
  out->api = api;
  return QV_OK;
}

void UnbindClient(ClientBinding* binding) {
  qv::dynlib::Close(binding->library);
  *binding = ClientBinding{};
}

}  // namespace kel
