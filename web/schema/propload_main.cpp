/*
 * Command-line front end of the schema tool. It maps at most one argument, a number or its long
 * option, to a mode and hands that mode to Propload. It prints the manual for --help and gives
 * exit status 2 for a wrong argument or too many arguments.
 */
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "web/schema/propload.h"

namespace {

// Manual text that --help prints unchanged to standard output.
constexpr char kHelp[] =
    "NAME\n"
    "    propload - install or remove the web agent's settings schema\n"
    "\n"
    "SYNOPSIS\n"
    "    propload [0 | 1 | -1 | --update | --migrate | --remove]\n"
    "\n"
    "DESCRIPTION\n"
    "    0, --update (the default): registers the agent's properties and its two\n"
    "    classes in the schema of the web settings store and makes\n"
    "    /LM/W3SVC/LantraGlobal with its defaults (values already set there are\n"
    "    kept). The web settings store (the \"metabase\") is the file\n"
    "    /etc/tavrik/metabase/metabase.mb that webgated and the nginx module\n"
    "    read; its paths /LM/W3SVC/N name site N. webgated makes the schema\n"
    "    itself when it starts, so propload is needed only to move old settings\n"
    "    or to remove the agent.\n"
    "    1, --migrate: the same, then moves the settings of the registry-based\n"
    "    release (HKLM Software\\Tavrik\\Lantra and its Protected key) into the\n"
    "    default site /LM/W3SVC/1.\n"
    "    -1, --remove: disables the agent on every web site, clears its protection\n"
    "    marks, and deletes its keys, the global key and its schema entries.\n"
    "    Progress lines go to standard output. The store is the one under\n"
    "    TAVRIK_ROOT (default /).\n"
    "\n"
    "EXIT STATUS\n"
    "    0 success, 1 failure, 2 usage error.\n";

}  // namespace

int main(int argc, char** argv) {
  // With no argument the mode stays update.
  int mode = 0;
  // argv[0] is the program name, so more than one real argument is a usage error.
  if (argc > 2) {
    std::cerr << "Usage: propload [0 | 1 | -1 | --update | --migrate | --remove]\n";
    return 2;
  }
  if (argc == 2) {
    const char* a = argv[1];
    // --help wins before any mode is parsed, and it touches nothing in the store.
    if (std::strcmp(a, "--help") == 0) {
      std::cout << kHelp;
      return 0;
    }
    if (std::strcmp(a, "0") == 0 || std::strcmp(a, "--update") == 0) {
      mode = 0;
    } else if (std::strcmp(a, "1") == 0 || std::strcmp(a, "--migrate") == 0) {
      mode = 1;
    } else if (std::strcmp(a, "-1") == 0 || std::strcmp(a, "--remove") == 0) {
      mode = -1;
    } else {
      std::cerr << "Usage: propload [0 | 1 | -1 | --update | --migrate | --remove]\n";
      return 2;
    }
  }
  // Propload returns 0, 1 or E_INVALIDARG. Only 0 counts as success, so the exit status is always
  // 0, 1 or 2.
  return Propload(mode) == 0 ? 0 : 1;
}
