/*
 * Builds the agent's installed paths under qv::paths::Root(); both library paths derive from
 * ExtensionDir.
 */
#include <cstdlib>

#include "platform/paths/paths.h"
#include "web/properties.h"

namespace lantra {

std::string InstallDir() {
  const char* dir = std::getenv("TAVRIK_WEB_DIR");
  // An unset or empty TAVRIK_WEB_DIR falls back to the root-based default.
  if (dir && *dir) return dir;
  return qv::paths::Root() + "/usr/share/tavrik/web";
}

std::string ExtensionDir() { return qv::paths::Root() + "/usr/lib/tavrik/web"; }
std::string AgentLibraryPath() { return ExtensionDir() + "/libwebgate.so"; }
std::string CheckerLibraryPath() { return ExtensionDir() + "/libgatecheck.so"; }

}  // namespace lantra
