// promptsvc: the network authentication service of a workstation.
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "authcore.h"
#include "platform/desktop/desktop.h"
#include "platform/ui/ui.h"
#include "promptagent/client.h"
#include "promptagent/message_backend.h"
#include "services/common/service_runner.h"

namespace {

// Printed for --help by ServiceMain; it restates the port setting, default port and shutdown hold
// chosen in kConfig below, so a change there needs the matching change here.
const char kHelp[] =
    "NAME\n"
    "    promptsvc - network authentication service\n"
    "\n"
    "SYNOPSIS\n"
    "    promptsvc [--start-delay MS]\n"
    "    promptsvc --help\n"
    "\n"
    "DESCRIPTION\n"
    "    Runs in the foreground under systemd (Type=notify). Starts the agent\n"
    "    runtime in the desktop role with the session-certificate cache, listens\n"
    "    on KelClientPort (default 2334) for the TLS sessions that domain\n"
    "    controllers' agents open, and prompts the user of this workstation for\n"
    "    each challenge. When a user's login session ends, the cached session\n"
    "    certificates are cleared, so that the next user is challenged afresh.\n"
    "\n"
    "    SIGTERM or SIGINT stops the service (ignored while it is still starting);\n"
    "    during a system shutdown (logind preparing it) the listener stays for\n"
    "    about 14.5 seconds more, with falling stop-pending reports, so that\n"
    "    conversations in progress can end. SIGHUP repeats the status report;\n"
    "    SIGUSR1 says a session has ended (for machines without logind: send it\n"
    "    from the session's logout hook); one that comes while the service is\n"
    "    still starting is acted on once it runs.\n"
    "\n"
    "    The prompts and message boxes appear in the user's graphical session\n"
    "    through its prompt agent (promptagent), which also uses the user's\n"
    "    software tokens. Without an agent they appear on the service's terminal\n"
    "    when it has one; otherwise the prompt cannot be shown and the agent that\n"
    "    asked is refused. A session whose screen saver runs (as its agent says)\n"
    "    counts as locked: nobody is prompted there.\n"
    "\n"
    "OPTIONS\n"
    "    --start-delay MS  stay in start-pending MS milliseconds before the runtime\n"
    "                      starts (to try the start-up path)\n"
    "    --help            this text\n"
    "\n"
    "ENVIRONMENT\n"
    "    TAVRIK_ROOT       root of every file of the system (default: production)\n"
    "    NOTIFY_SOCKET     systemd's status socket, set by systemd\n"
    "    TAVRIK_UI         when set (not empty), prompts are shown by this process\n"
    "                      with that back end instead of the session's agent\n"
    "    TAVRIK_PROMPT_AGENT_SOCKET\n"
    "                      the agent's socket instead of the input session's\n"
    "\n"
    "FILES\n"
    "    $TAVRIK_ROOT/run/tavrik/promptsvc.pid\n"
    "                      pid file, locked while the service runs; a second copy\n"
    "                      on the same root exits with status 1\n"
    "\n"
    "EXIT STATUS\n"
    "    0 when the listener ended normally (stop); 1 otherwise. The listen status\n"
    "    itself is in event 0x400028A1, the systemd status line and stderr.\n";

// Settings for the shared service runner: the port comes from KelClientPort with 2334 as default,
// requests go to AMSubAuthUIProxy, and, unlike promptsvc95, the stop wait hint is 1000 ms and
// holdOnShutdown is on.
const qv::services::ServiceConfig kConfig = {
    .name = "promptsvc",
    .desktopSide = 1,
    .hostCache = 1,
    .portSetting = "KelClientPort",
    .defaultPort = 2334,
    .handler = AMSubAuthUIProxy,
    .notifyUser = 1,
    .stopWaitHintMs = 1000,
    .stopTrace = "Stopping Network Authentication Service",
    .endEventClass = 1,
    .logoffFlush = true,
    .holdOnShutdown = true,
};

// The input session's agent says whether its screen saver runs.
bool AgentSaysLocked(const qv::desktop::InputDesktop& desktop) {
  // The reason the connection failed is filled in but not used here.
  std::string why;
  int fd = qv::promptagent::ConnectToAgentOf(desktop, why);
  // No reachable agent counts as unlocked, so the missing agent alone never stops a prompt.
  if (fd < 0) return false;
  // The descriptor is closed right after one state call, so each probe opens its own connection.
  int state = qv::promptagent::CallState(fd);
  ::close(fd);
  // Only the state value 1 means locked; any other result, a failure included, counts as unlocked.
  return state == 1;
}

}  // namespace

// The prompt back end and the lock probe are both set before ServiceMain starts, and ServiceMain's
// return value is the exit status.
int main(int argc, char** argv) {
  // Outside the user's session: prompts go to the session's agent, unless a
  // back end was chosen for this process.
  const char* ui = std::getenv("TAVRIK_UI");
  // An unset and an empty TAVRIK_UI mean the same thing; with a non-empty value, such as
  // "scripted" in the tests, the process shows its own prompts.
  if (ui == nullptr || *ui == '\0') {
    ::setenv("TAVRIK_PROMPT_VIA_AGENT", "1", 0);
    // The setenv above passes 0 for overwrite, so a TAVRIK_PROMPT_VIA_AGENT already in the
    // environment is kept.
    qv::ui::SetBackendForProcess(&qv::promptagent::AgentMessageBackend());
  }
  // Installed whatever TAVRIK_UI holds, so the lock check also applies when this process shows the
  // prompts itself.
  qv::desktop::SetLockProbe(&AgentSaysLocked);
  return qv::services::ServiceMain(kConfig, kHelp, argc, argv);
}
