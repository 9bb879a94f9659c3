/*
 * Loads the authentication client library by name and resolves every entry listed in entries.def
 * into a ClientApi table of typed function pointers, returning the library handle and the table
 * together in a ClientBinding. One X-macro list produces the name table, the table's fields and
 * the fill steps, so all three keep the same order and count. FillClientApi takes its lookup as a
 * function pointer, so a test can drive it without loading anything. ClientAddressFromText
 * separately turns a client's dotted IPv4 text into a host-order number.
 */
#include "authclient/binding.h"

#include "platform/dynlib/dynlib.h"
#include "platform/dynlib/module_names.h"

#include <string>
#include <string_view>

namespace kel {
namespace {

const char* const kNames[] = {
#define KEL_ENTRY(name) #name,
#include "authclient/entries.def"
#undef KEL_ENTRY
};
// The count declared in the header must equal the number of entries in entries.def, so adding an
// entry without updating kClientEntryCount stops the build here.
static_assert(sizeof kNames / sizeof kNames[0] == kClientEntryCount);

// Adapts the dynamic-library entry lookup to the context-plus-name signature FillClientApi
// expects, with the library handle as context.
void* DlLookup(void* library, const char* name) { return qv::dynlib::Entry(library, name); }

}  // namespace

const char* const* ClientEntryNames() { return kNames; }

// Each entry is looked up into a local table and copied out only when all were found; otherwise
// the caller gets an all-null table, never a partly filled one. The whole list is always walked,
// even after the first miss.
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

// The binding is cleared first, so on any failure the caller holds no library and no pointers.
QVSTATUS BindClient(const char* name, ClientBinding* out) {
  *out = ClientBinding{};
  // A null or empty name fails before anything is loaded.
  if (!name || !*name) return QVS_AM_AUTHCLIENT_FAILED;
  // The name goes through ModuleFile, so a bare library name and a path are both accepted.
  void* library = qv::dynlib::Open(qv::dynlib::ModuleFile(name));
  if (!library) return QVS_AM_AUTHCLIENT_FAILED;
  ClientApi api;
  // A library missing any entry is closed again before failing, so nothing stays loaded.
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

uint32_t ClientAddressFromText(const char* text) {
  if (!text) return 0;
  std::string_view t(text);
  if (t.substr(0, 7) == "::ffff:" || t.substr(0, 7) == "::FFFF:") t.remove_prefix(7);
  uint32_t address = 0;
  for (int part = 0; part < 4; ++part) {
    // Every part after the first must be introduced by exactly one dot, so "1..3.4" fails on its
    // empty second part.
    if (part && (t.empty() || t[0] != '.')) return 0;
    if (part) t.remove_prefix(1);
    size_t n = 0;
    unsigned v = 0;
    while (n < t.size() && n < 4 && t[n] >= '0' && t[n] <= '9') v = v * 10 + static_cast<unsigned>(t[n++] - '0');
    // Rejects a missing part, more than three digits, a value over 255 and a leading zero such as
    // "01", so each address has one spelling.
    if (n == 0 || n > 3 || v > 255 || (n > 1 && t[0] == '0')) return 0;
    address = address << 8 | v;
    t.remove_prefix(n);
  }
  // Anything left after the fourth part, such as a trailing blank or a fifth part, makes the whole
  // text invalid.
  return t.empty() ? address : 0;
}

}  // namespace kel
