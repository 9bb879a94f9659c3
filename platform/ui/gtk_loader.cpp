// Loads the GTK back end from its module, so that only processes that show
// windows map GTK.
#include <dlfcn.h>

#include <string>

#include "platform/dynlib/dynlib.h"
#include "platform/ui/backends.h"

namespace qv::ui::internal {
namespace {

// The directory of this library, with a trailing slash ("" when unknown).
std::string OwnDirectory() {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&OwnDirectory), &info) == 0 || info.dli_fname == nullptr) {
    return "";
  }
  std::string path = info.dli_fname;
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

}  // namespace

std::unique_ptr<Backend> MakeGtkBackend() {
  // The module stays loaded for the life of the process: GTK cannot be
  // unloaded once initialised.
  static void* module = qv::dynlib::Open(OwnDirectory() + "libqvui_gtk.so");
  if (module == nullptr) return nullptr;
  auto make = qv::dynlib::EntryAs<Backend* (*)()>(module, "qvui_gtk_make_backend");
  if (make == nullptr) return nullptr;
  return std::unique_ptr<Backend>(make());
}

}  // namespace qv::ui::internal
