/*
 * Locates the product's files on disk. ModuleDir is the base: ProgramDir is derived from it, and
 * ModulePath and ModulePresent look there for the file that qv::dynlib::ModuleFile maps a platform
 * name to. FindModule searches more widely, for modules that other products register.
 */
#include "admin/registrations/module_files.h"

#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <vector>

#include "platform/paths/paths.h"

namespace qv::admin {
namespace {

// An empty path never counts as present.
bool Exists(const std::string& path) { return !path.empty() && ::access(path.c_str(), F_OK) == 0; }

}  // namespace

std::string ModuleDir() {
  const char* dir = std::getenv("TAVRIK_LIBDIR");
  if (dir != nullptr && *dir != '\0') return dir;
  return qv::paths::Root() + "/opt/tavrik/lib";
}

std::string ProgramDir() {
  std::string dir = ModuleDir();
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  // Trailing slashes are dropped first, so "/opt/tavrik/lib/" gives "/opt/tavrik/bin". A directory
  // with no slash gives "./bin".
  size_t slash = dir.rfind('/');
  return (slash == std::string::npos ? std::string(".") : dir.substr(0, slash)) + "/bin";
}

// Only an executable file counts as installed.
bool ProgramPresent(const std::string& name) { return ::access((ProgramDir() + "/" + name).c_str(), X_OK) == 0; }

std::string NginxModulePath() { return qv::paths::Root() + "/usr/lib/nginx/modules/ngx_http_webgate_module.so"; }

bool NginxModulePresent() { return Exists(NginxModulePath()); }

std::string ModulePath(const std::string& platformName) {
  std::string file = qv::dynlib::ModuleFile(platformName);
  if (file.find('/') != std::string::npos) return file;
  return ModuleDir() + "/" + file;
}

bool ModulePresent(const std::string& platformName) {
  // A name with no mapped file is absent, rather than testing ModuleDir + "/" itself.
  return !qv::dynlib::ModuleFile(platformName).empty() && Exists(ModulePath(platformName));
}

bool FindModule(const std::string& platformName) {
  std::string file = qv::dynlib::ModuleFile(platformName);
  if (file.empty()) return false;
  if (file.find('/') != std::string::npos) return Exists(file);
  std::vector<std::string> dirs{ModuleDir()};
  // Empty entries of LD_LIBRARY_PATH, as in "a::b", are skipped.
  if (const char* path = std::getenv("LD_LIBRARY_PATH")) {
    std::stringstream in(path);
    for (std::string d; std::getline(in, d, ':');)
      if (!d.empty()) dirs.push_back(d);
  }
  for (const char* d : {"/lib", "/usr/lib", "/lib/x86_64-linux-gnu", "/usr/lib/x86_64-linux-gnu",
                        "/lib/aarch64-linux-gnu", "/usr/lib/aarch64-linux-gnu"}) {
    dirs.emplace_back(d);
  }
  for (const std::string& d : dirs)
    if (Exists(d + "/" + file)) return true;
  return false;
}

}  // namespace qv::admin
