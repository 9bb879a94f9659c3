// promptagent: the prompt agent of one graphical session.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <systemd/sd-login.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "promptagent/agent_server.h"
#include "promptagent/session_socket.h"

namespace {

const char kHelp[] =
    "NAME\n"
    "    promptagent - prompt agent of a graphical session\n"
    "\n"
    "SYNOPSIS\n"
    "    promptagent\n"
    "    promptagent --help\n"
    "\n"
    "DESCRIPTION\n"
    "    Runs in the user's graphical session (XDG autostart or the systemd\n"
    "    user unit promptagent.service) and listens on the session's socket.\n"
    "    The network authentication service (promptsvc, root) asks it to show\n"
    "    the token prompts and message boxes on this session's display and\n"
    "    gets the answers back; software tokens are used here, as this user.\n"
    "    Only this user and root may connect. A second copy in the same\n"
    "    session exits at once. SIGTERM or SIGINT ends the agent.\n"
    "\n"
    "ENVIRONMENT\n"
    "    XDG_SESSION_ID    the session (else asked of logind)\n"
    "    DISPLAY           the display the windows go to\n"
    "    TAVRIK_UI         the window back end (default: gtk on DISPLAY)\n"
    "    TAVRIK_PROMPT_AGENT_SOCKET\n"
    "                      the socket to listen on instead of the session's\n"
    "\n"
    "FILES\n"
    "    /run/user/UID/tavrik/promptagent-SESSION.sock\n"
    "                      the session's socket (directory 0700, socket 0600)\n"
    "\n"
    "EXIT STATUS\n"
    "    0 when stopped or when another agent serves the session; 1 when the\n"
    "    socket cannot be made.\n";

// Set only by the SIGTERM and SIGINT handler. The accept loop polls with a 500 ms timeout, so it
// sees the flag within about half a second.
volatile sig_atomic_t g_stop = 0;

// The environment wins. Otherwise logind is asked for the session of this process (pid 0). An
// empty result makes AgentSocketPath use "none" in the socket name.
std::string SessionId() {
  const char* id = std::getenv("XDG_SESSION_ID");
  if (id != nullptr && *id != '\0') return id;
  char* session = nullptr;
  std::string out;
  if (sd_pid_get_session(0, &session) >= 0 && session != nullptr) out = session;
  std::free(session);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  // Any argument at all ends the program: --help prints the text to stdout and exits 0, anything
  // else prints it to stderr and exits 2.
  if (argc > 1) {
    bool help = std::strcmp(argv[1], "--help") == 0;
    std::fputs(kHelp, help ? stdout : stderr);
    return help ? 0 : 2;
  }
  // Here the prompt library runs the prompts itself.
  ::unsetenv("TAVRIK_PROMPT_VIA_AGENT");
  // SIGPIPE is ignored as well, so a peer that vanished makes a write fail instead of ending the
  // agent.
  struct sigaction stop {};
  stop.sa_handler = [](int) { g_stop = 1; };
  ::sigaction(SIGTERM, &stop, nullptr);
  ::sigaction(SIGINT, &stop, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  std::string path = qv::promptagent::AgentSocketPath(::getuid(), SessionId());
  std::string why;
  int listener = qv::promptagent::ListenAt(path, why);
  if (listener < 0) {
    std::fprintf(stderr, "promptagent: %s\n", why.c_str());
    // Finding another agent already serving the session counts as success (0), as the help text
    // states; any other listen failure exits 1.
    return why.rfind("another agent", 0) == 0 ? 0 : 1;
  }
  const uid_t self = ::getuid();
  while (!g_stop) {
    struct pollfd p = {listener, POLLIN, 0};
    // Timeouts and poll errors both go round again, so g_stop is checked at least every half
    // second.
    if (::poll(&p, 1, 500) <= 0) continue;
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    long peer = qv::promptagent::PeerUid(fd);
    // An unknown peer (-1) is refused too, since it is neither 0 nor this user.
    if (peer != 0 && peer != static_cast<long>(self)) {
      ::close(fd);  // only root's service and this user
      continue;
    }
    // Each connection runs on its own detached thread, which closes fd when the peer leaves. The
    // loop never waits for these threads, so connections may still be running when the listener
    // closes and the socket is unlinked.
    std::thread(qv::promptagent::ServeConnection, fd).detach();
  }
  ::close(listener);
  ::unlink(path.c_str());
  return 0;
}
