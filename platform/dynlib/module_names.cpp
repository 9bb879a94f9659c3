/*
 * Maps a module name written the way settings write it to a Linux shared-object file name.
 */
#include "platform/dynlib/module_names.h"

#include <cctype>

namespace qv::dynlib {

std::string ModuleFile(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  size_t slash = name.find_last_of("\\:");
  std::string n = slash == std::string::npos ? name : name.substr(slash + 1);
  for (char& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (n.size() > 4 && n.compare(n.size() - 4, 4, ".dll") == 0) n.resize(n.size() - 4);
  // A name that is nothing after its last backslash or colon, such as "C:\\", stays empty instead
  // of becoming "lib.so".
  if (n.empty()) return n;
  // Any ".so" inside the name counts, so "libfoo.so.1" keeps its form.
  if (n.find(".so") == std::string::npos) n += ".so";
  if (n.compare(0, 3, "lib") != 0) n = "lib" + n;
  return n;
}

}  // namespace qv::dynlib
