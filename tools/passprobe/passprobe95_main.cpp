// passprobe95: tries one authentication through the proxy service.
#include <cstdio>
#include <cstring>
#include <string>

#include "authcore.h"
#include "tools/passprobe/probe.h"
#include "tools/passprobe/proxy_dialog.h"

namespace {

// Printed as is for --help or -h, which exits 0 at once, wherever it stands among the options.
const char kHelp[] =
    "NAME\n"
    "    passprobe95 - try one authentication through the proxy service\n"
    "\n"
    "SYNOPSIS\n"
    "    passprobe95 [window] [--user NAME] [--domain DOMAIN] [--controller HOST]\n"
    "    passprobe95 --user NAME --domain DOMAIN --controller HOST\n"
    "    passprobe95 --help\n"
    "\n"
    "DESCRIPTION\n"
    "    Without arguments, or with window, opens the dialog \"Proxy Dazar\n"
    "    Authentication\" (the options fill its fields): Username, Domain and\n"
    "    Domain Controller, at most 32, 32 and 64 characters, each required;\n"
    "    Test tries one authentication, Exit closes it. With the options alone\n"
    "    the test runs once from the command line.\n"
    "\n"
    "    Starts the agent runtime as a desktop that uses the running network\n"
    "    authentication service's cache, connects to the proxy service on HOST\n"
    "    (port KelProxyPort, default 2335) and lets the user answer its prompts\n"
    "    here. The result is shown in a message box captioned \"Vexa KEL/Dazar\n"
    "    Authentication Test\". The names are cut to 32, 32 and 64 characters;\n"
    "    an empty one is refused with a message.\n"
    "\n"
    "ENVIRONMENT\n"
    "    TAVRIK_ROOT   root of every file of the system\n"
    "    TAVRIK_UI     gtk (default with DISPLAY), terminal (default on a\n"
    "                  terminal), scripted or none\n"
    "\n"
    "EXIT STATUS\n"
    "    0 authenticated (the dialog: the last test's, 0 when none ran);\n"
    "    1 access denied; 3 another failure; 2 usage.\n";

}  // namespace

int main(int argc, char** argv) {
  std::string user, domain, controller;
  // first skips the optional leading "window" word; with no arguments at all the dialog opens as
  // well.
  int first = 1;
  bool window = argc == 1;
  if (argc > 1 && std::strcmp(argv[1], "window") == 0) {
    window = true;
    first = 2;
  }
  for (int i = first; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      std::fputs(kHelp, stdout);
      return 0;
    }
    // Every option takes the next argument as its value, so an option given last, e.g.
    // "passprobe95 --user", is a usage error with status 2.
    if (i + 1 >= argc) {
      std::fprintf(stderr, "passprobe95: %s needs a value (see --help)\n", a.c_str());
      return 2;
    }
    if (a == "--user")
      user = argv[++i];
    else if (a == "--domain")
      domain = argv[++i];
    else if (a == "--controller")
      controller = argv[++i];
    else {
      std::fprintf(stderr, "passprobe95: unknown argument %s (see --help)\n", a.c_str());
      return 2;
    }
  }
  // The runtime's entry points are linked in directly here rather than bound by name as
  // passprobe's proxy command does with BindRuntime.
  const qv::probe::RuntimeApi api = {QVAgentStartup, QVAgentRundown, AMDesktopAuthenticateUser};
  if (window) {
    qv::probe::ProxyDialogOptions options;
    options.windows95 = true;
    options.user = user;
    options.domain = domain;
    options.controller = controller;
    qv::probe::Outcome outcome = qv::probe::RunProxyDialog(api, options);
    // A usage outcome from the dialog still exits 0; any other outcome is mapped by ExitCode.
    return outcome == qv::probe::Outcome::kUsage ? 0 : qv::probe::ExitCode(outcome);
  }
  // Without the window, the options alone run one test with the names as given, and its outcome
  // becomes the exit status.
  return qv::probe::ExitCode(qv::probe::ProxyTest(api, user, domain, controller, true, true));
}
