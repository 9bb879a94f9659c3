// passprobe: tries one authentication directly or through the proxy
// service, and shows the token server's configuration; in windows when a
// display opens.
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "kelclient.h"
#include "platform/ui/ui.h"
#include "promptdata.h"
#include "tools/passprobe/direct_test.h"
#include "tools/passprobe/main_dialog.h"
#include "tools/passprobe/probe.h"
#include "tools/passprobe/proxy_checks.h"

namespace {

// Printed as is for --help or -h, which exits 0 at once.
const char kHelp[] =
    "NAME\n"
    "    passprobe - try one authentication, directly or through the proxy\n"
    "\n"
    "SYNOPSIS\n"
    "    passprobe [window]\n"
    "    passprobe config\n"
    "    passprobe direct [--user NAME] [--repeat N]\n"
    "    passprobe proxy [--domain DOMAIN] [--controller HOST] [--user NAME]\n"
    "    passprobe --help\n"
    "\n"
    "DESCRIPTION\n"
    "    window   the program's windows (the default when a display opens;\n"
    "             without one the default is config): the main window\n"
    "             \"Vexa Quillon Authentication Information\" shows the\n"
    "             configuration record and has the buttons of the two tests.\n"
    "             Vexa KEL/Server Test Directly runs the direct test below in\n"
    "             the prompt dialogs; it is disabled without a readable record.\n"
    "             Vexa KEL/Server Test By Proxy opens the proxy dialog (user,\n"
    "             domain, domain controller looked up for the chosen domain,\n"
    "             editable when none is found); it is enabled when the agent\n"
    "             runtime loads and the program runs as root.\n"
    "    config   prints the configuration record's fields, then the token\n"
    "             server's configuration: the embedded server's limits and\n"
    "             store, or, when the client library uses RADIUS, its servers\n"
    "             in order and which one answered last; then whether the proxy\n"
    "             test can run here and the domain controller it would use.\n"
    "    direct   prompts for a passcode here (new PIN and next tokencode as the\n"
    "             server asks) and has the authentication client library judge\n"
    "             it; up to three failed passcodes. --repeat runs the test N\n"
    "             times with the same prompt data, as the dialog's button would.\n"
    "    proxy    starts the agent runtime (bound by name, libauthcore.so) as a\n"
    "             desktop that uses the running network authentication service's\n"
    "             cache and authenticates through the proxy service on HOST\n"
    "             (default: the domain's controller, looked up).\n"
    "    The user name defaults to the account running the program. Messages\n"
    "    are shown in boxes captioned \"Vexa KEL/Dazar Authentication Test\".\n"
    "\n"
    "FILES\n"
    "    <etc dir>/authconf.rec (by default /etc/tavrik/authconf.rec; the root\n"
    "        moves with TAVRIK_ROOT)\n"
    "        The authentication client's configuration record, read by the\n"
    "        main window and by config, and by the control panel (whose\n"
    "        protections that use the server directly need it). Written by\n"
    "        \"keladmin authconf --write\" from the client's settings. A record\n"
    "        that exists but cannot be read gives \"Cannot read AUTHCONF.REC\".\n"
    "\n"
    "ENVIRONMENT\n"
    "    TAVRIK_ROOT   root of every file of the system\n"
    "    TAVRIK_UI     gtk (default with DISPLAY), terminal (default on a\n"
    "                  terminal), scripted or none\n"
    "\n"
    "EXIT STATUS\n"
    "    0 authenticated (config: shown; window: closed); 1 not authenticated;\n"
    "    3 a failure of the server, the dialogs or the runtime; 2 usage.\n";

// The name of the real uid's account, cut to 33 characters; empty when the lookup fails or finds
// no entry.
std::string AccountName() {
  passwd pw{};
  passwd* found = nullptr;
  char buffer[4096];
  if (getpwuid_r(getuid(), &pw, buffer, sizeof buffer, &found) == 0 && found != nullptr)
    return std::string(found->pw_name).substr(0, 33);
  return "";
}

// Prints the reason and returns the usage status 2, which main returns as its own.
int Usage(const char* text) {
  std::fprintf(stderr, "passprobe: %s (see --help)\n", text);
  return 2;
}

// The runtime is bound by name first, and a failure returns 3 before any domain lookup. domain and
// controller are copies that ResolveDomain may change. A failed resolution shows its message and
// returns 2.
int Proxy(const std::string& user, std::string domain, std::string controller) {
  qv::probe::RuntimeApi api{};
  std::string why;
  if (!qv::probe::BindRuntime(&api, &why)) {
    std::fprintf(stderr, "passprobe: the agent runtime cannot be bound: %s\n", why.c_str());
    return 3;
  }
  std::string message;
  if (!qv::probe::ResolveDomain(&domain, &controller, &message, false)) {
    qv::probe::ShowMessage(message, qv::probe::kIconExclamation);
    return 2;
  }
  return qv::probe::ExitCode(qv::probe::ProxyTest(api, user, domain, controller, false, false));
}

// Whether the proxy test can run here, as the main dialog enables its button.
void ShowProxyAvailability() {
  qv::probe::RuntimeApi api{};
  // api is filled only for this check and used no further.
  bool available = qv::probe::ProxyTestAvailable(&api);
  std::printf("  Vexa KEL/Server Test By Proxy: %s\n", available ? "available" : "not available");
  if (!available) return;
  std::string domain, controller, message;
  // The domain is resolved only when the test is available; a failure shows its message but leaves
  // config's exit status alone.
  if (qv::probe::ResolveDomain(&domain, &controller, &message, false)) {
    std::printf("    Domain:                    %s\n", domain.c_str());
    std::printf("    Domain Controller:         %s\n", controller.c_str());
  } else {
    qv::probe::ShowMessage(message, qv::probe::kIconExclamation);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string command;
  // The user defaults to the running account; --user replaces it.
  std::string user = AccountName(), domain, controller;
  int repeat = 1;
  int i = 1;
  // Only a first argument not starting with '-' is a command; e.g. "passprobe --user x" has none
  // and gets the default below.
  if (i < argc && argv[i][0] != '-') command = argv[i++];
  for (; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      std::fputs(kHelp, stdout);
      return 0;
    }
    // Every option takes the next argument as its value; an option given last is a usage error.
    if (i + 1 >= argc) return Usage((a + " needs a value").c_str());
    std::string v = argv[++i];
    if (a == "--user")
      user = v;
    else if (a == "--domain")
      domain = v;
    else if (a == "--controller")
      controller = v;
    else if (a == "--repeat")
      repeat = std::atoi(v.c_str());
    else
      return Usage(("unknown argument " + a).c_str());
  }
  // Without a command, the gtk back end means the windows; any other back end prints the
  // configuration.
  if (command.empty()) command = std::strcmp(qv::ui::CurrentBackend().Name(), "gtk") == 0 ? "window" : "config";
  if (command == "window") return qv::probe::RunMainDialog(user);
  if (command == "config") {
    // The exit status depends only on whether the record was shown; the client library check and
    // the proxy availability only print.
    bool shown = qv::probe::ShowConfiguration();
    if (!KelInitialize()) std::fprintf(stderr, "passprobe: the client library is not ready\n");
    ShowProxyAvailability();
    return shown ? 0 : 3;
  }
  if (command == "direct") {
    if (!KelInitialize()) std::fprintf(stderr, "passprobe: the client library is not ready\n");
    PROMPT_DATA block{};
    int result = 1;
    // The same block is passed to every run and only the last run's result is returned; e.g.
    // --repeat 3 returns the third run's status, whatever the first two gave.
    for (int n = 0; n < (repeat < 1 ? 1 : repeat); ++n) result = qv::probe::DirectTest(block, user);
    std::memset(&block, 0, sizeof block);
    return result;
  }
  if (command == "proxy") return Proxy(user, domain, controller);
  return Usage(("unknown command " + command).c_str());
}
