/*
 * Opens the settings window by loading the GTK module and calling its entry with the given
 * switches, once a display is known to be named. Each failure prints a reason to stderr and
 * returns an exit code; on success the entry's own code is returned.
 */
#include "admin/panel/gtk/sheet_launcher.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

#include "admin/panel/cli_commands.h"
#include "platform/dynlib/dynlib.h"

namespace authpanel {

int OpenSheet(const std::vector<std::string>& switches) {
  const char* display = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  // Either an X11 or a Wayland display name is enough, and an empty value counts as unset.
  if ((display == nullptr || *display == '\0') && (wayland == nullptr || *wayland == '\0')) {
    std::fprintf(stderr,
                 "authpanel: no display to open the settings window on (DISPLAY is not set);\n"
                 "use the commands of \"authpanel --help\" instead\n");
    return kExitNoDisplay;
  }
  // Stays loaded until the process ends: GTK cannot be unloaded.
  void* module = qv::dynlib::Open(kSheetModule);
  if (module == nullptr) {
    const char* why = ::dlerror();
    std::fprintf(stderr, "authpanel: cannot load %s%s%s\n", kSheetModule, why != nullptr ? ": " : "",
                 why != nullptr ? why : "");
    std::fprintf(stderr,
                 "authpanel: the settings window comes with the package tavrik-auth-desktop; every command of "
                 "authpanel --help works without it\n");
    return kExitFailed;
  }
  auto run = qv::dynlib::EntryAs<int (*)(int, char**)>(module, kSheetEntry);
  if (run == nullptr) {
    std::fprintf(stderr, "authpanel: %s has no entry %s\n", kSheetModule, kSheetEntry);
    return kExitFailed;
  }
  // The entry gets an ordinary argv: a program name, then the switches, then a null pointer.
  // `words` owns the strings until run returns.
  std::vector<std::string> words = {"authpanel"};
  words.insert(words.end(), switches.begin(), switches.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  return run(static_cast<int>(words.size()), argv.data());
}

}  // namespace authpanel
