// dialhost: serves terminal lines with the security dialog and hands each
// line on to the configured program, or hangs it up.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/paths/paths.h"
#include "platform/service/service.h"
#include "remote/host/config.h"
#include "remote/host/registration.h"
#include "remote/host/dialogs.h"
#include "remote/host/help.h"
#include "remote/host/lines.h"
#include "remote/host/relay.h"
#include "remote/host/sources.h"

namespace {

using namespace dialhost;
using Clock = std::chrono::steady_clock;

// A pty or serial line: one dialog or one program at a time.
struct Terminal {
  // Chooses OpenPty or OpenSerial in Arm; at shutdown the name of each pty line is unlinked.
  bool pty = false;
  std::string name;    // link or device
  std::string device;  // what the line is
  // Arm closes it and resets it to -1 before each new open, so a re-armed pty never keeps the
  // previous slave.
  int slave = -1;      // pty: the slave kept open
  // Nonzero while a dialog runs on the line; Settle sets it back to 0 when that dialog's outcome
  // arrives.
  HPORT port = 0;
  // Pid of the program the line was handed to; while positive, Arm leaves the line alone until the
  // waitpid loop in main resets it to -1.
  pid_t child = -1;
  // Earliest time Arm may open the line again: 5 s after a failed attempt, 1 s after a dialog's
  // outcome.
  Clock::time_point retry{};
};

// Returns 2, the exit status main uses for every usage error.
int Usage(const std::string& why) {
  std::cerr << "dialhost: " << why << "\nTry dialhost --help.\n";
  return 2;
}

// False only when the file cannot be opened; an empty file gives true and empty text.
bool ReadFile(const std::string& path, std::string* text) {
  std::ifstream in(path);
  if (!in) return false;
  std::stringstream ss;
  ss << in.rdbuf();
  *text = ss.str();
  return true;
}

void Arm(Terminal& t, const Config& config) {
  // Skips a line that is in a dialog, has a program running, or is still waiting out its retry
  // time.
  if (t.port != 0 || t.child > 0 || Clock::now() < t.retry) return;
  if (t.slave >= 0) ::close(t.slave);
  t.slave = -1;
  std::string error;
  // For a pty, OpenPty also fills t.slave and t.device; on failure fd is negative and error may
  // say why.
  int fd = t.pty ? OpenPty(t.name, &t.slave, &t.device, &error) : OpenSerial(t.name, config.speed, &error);
  if (fd >= 0) {
    if (!t.pty) t.device = t.name;
    t.port = BeginDialog(fd, false, t.device);
  }
  // Covers both a failed open and a dialog that BeginDialog could not start; the message is
  // printed only when the open reported one.
  if (t.port == 0) {
    if (!error.empty()) std::cerr << "dialhost: " << error << "\n";
    t.retry = Clock::now() + std::chrono::seconds(5);
  }
}

// Finds the outcome's line among the TCP dialogs first, then among the terminals. It then hangs
// the line up or hands it to the configured program.
void Settle(const Outcome& o, const Config& config, std::map<HPORT, std::string>& tcp,
            std::vector<Terminal>& terminals) {
  bool success = o.msgId == SECURITYMSG_SUCCESS;
  std::string line;
  Terminal* term = nullptr;
  if (auto it = tcp.find(o.port); it != tcp.end()) {
    line = it->second;
    tcp.erase(it);
  } else {
    for (auto& t : terminals) {
      if (t.port == o.port) term = &t;
    }
    // An outcome whose port is in neither table is ignored.
    if (!term) return;
    line = term->device;
    term->port = 0;
    // The 1 s pause applies whether the dialog failed or the line is about to be handed on.
    term->retry = Clock::now() + std::chrono::seconds(1);
  }
  // Only SECURITYMSG_SUCCESS leads to a hand-off; any other message hangs the line up.
  if (!success) return RemoveLine(o.port);
  HandedLine handed;
  // Unless TakeLine returns false, it has already removed the port, so a line with no duplicated
  // descriptor is simply dropped here.
  if (!TakeLine(o.port, &handed) || handed.fd < 0) return;
  auto env = ProgramEnvironment(config.term, config.lang, o, line);
  // A serial line is a terminal already; a connection or a pty master gets
  // one of its own, relayed.
  bool serial = term && !term->pty;
  pid_t pid = serial ? HandOff(handed.fd, handed.unsent, config.program, env)
                     : StartRelay(handed, config.program, env);
  // A failed start is reported once and not retried; handed.fd is closed in every case.
  if (pid < 0) std::cerr << "dialhost: " << line << ": the program cannot be started\n";
  ::close(handed.fd);
  // With a pid of -1 the terminal becomes free again after its retry time; a positive pid holds it
  // until the child is reaped.
  if (term) term->child = pid;
}

}  // namespace

int main(int argc, char** argv) {
  // The relay that StartRelay launches is this same binary run with --relay, so this check must
  // come before option parsing.
  if (argc >= 2 && std::string(argv[1]) == "--relay") return RelayMain(std::vector<std::string>(argv + 2, argv + argc));
  // A caller that hangs up fails its own line, never the process.
  ::signal(SIGPIPE, SIG_IGN);
  Config config;
  std::vector<std::pair<std::string, std::string>> options;
  std::string configPath;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      std::cout << kHelp;
      return 0;
    }
    // Every option except --help takes a value. An argument that does not begin with -- or has
    // nothing after it is a usage error.
    if (a.rfind("--", 0) != 0 || i + 1 >= argc) return Usage("unexpected argument " + a);
    if (a == "--config") {
      configPath = argv[++i];
    } else {
      // Stored without the leading dashes and applied after the configuration file, so options
      // override it.
      options.emplace_back(a.substr(2), argv[++i]);
    }
  }
  // Precedence runs from the registration values, to the configuration file, to the command-line
  // options.
  ApplySecurityHostRegistration(&config);
  std::string text, error;
  bool explicitConfig = !configPath.empty();
  // Without --config the default file is optional; an explicit file that cannot be read is an
  // error.
  if (!explicitConfig) configPath = qv::paths::EtcDir() + "/dialhost.conf";
  if (ReadFile(configPath, &text)) {
    if (!ParseConfigText(text, &config, &error)) return Usage(configPath + ": " + error);
  } else if (explicitConfig) {
    return Usage("cannot read " + configPath);
  }
  for (auto& [k, v] : options) {
    if (!ApplySetting(k, v, &config, &error)) return Usage(error);
  }
  if (config.program.empty()) return Usage("no --program to hand lines to");
  if (config.listen.empty() && config.ptys.empty() && config.serial.empty()) {
    return Usage("no line to serve (--listen, --pty or --serial)");
  }

  qv::service::BlockControlSignals();
  RaiseDescriptorLimit();
  // Fails with status 1 before any listener or line is opened.
  if (!LoadDialog(config.library, &error)) {
    std::cerr << "dialhost: " << error << "\n";
    return 1;
  }
  SetDialogTime(config.dialogTime);

  std::vector<int> listeners;
  std::vector<bool> telnet;
  for (const auto& l : config.listen) {
    int fd = ListenTcp(l.where, &error);
    if (fd < 0) {
      std::cerr << "dialhost: " << error << "\n";
      return 1;
    }
    listeners.push_back(fd);
    // Parallel to listeners: telnet[i] tells whether connections on listeners[i] use telnet.
    telnet.push_back(config.Telnet(l));
  }
  std::vector<Terminal> terminals;
  for (const auto& p : config.ptys) {
    terminals.emplace_back();
    terminals.back().pty = true;
    terminals.back().name = p;
  }
  for (const auto& s : config.serial) {
    terminals.emplace_back();
    terminals.back().name = s;
  }
  // Open TCP dialogs by port, with the peer name; its size caps new connections at
  // config.maxDialogs.
  std::map<HPORT, std::string> tcp;

  // Out of descriptors, a waiting caller stays in the backlog and the
  // listeners rest a while instead of waking the loop at once again.
  Clock::time_point listenersRestUntil{};

  qv::service::ReportRunning("serving lines");
  std::cout << "dialhost: ready" << std::endl;
  for (;;) {
    // WaitControl(0) only checks, so the loop's pace comes from the 100 ms poll below.
    if (qv::service::WaitControl(0) == qv::service::Control::kStop) break;
    for (auto& t : terminals) Arm(t, config);

    std::vector<pollfd> fds;
    // While the listeners rest, fds stays empty and poll only waits out its timeout.
    if (Clock::now() >= listenersRestUntil) {
      for (int l : listeners) fds.push_back(pollfd{l, POLLIN, 0});
    }
    Outcome o;
    // Each outcome that is ready is settled and the loop restarts without polling, so outcomes are
    // handled before new callers are accepted.
    bool got = NextOutcome(&o, 0);
    if (got) {
      Settle(o, config, tcp, terminals);
      continue;
    }
    if (::poll(fds.data(), fds.size(), 100) > 0) {
      for (size_t i = 0; i < fds.size(); ++i) {
        if (!(fds[i].revents & POLLIN)) continue;
        std::string peer;
        bool exhausted = false;
        // fds holds the listeners in order from index 0, so fds[i] matches listeners[i] and
        // telnet[i].
        int fd = AcceptTcp(listeners[i], &peer, &exhausted);
        if (exhausted) listenersRestUntil = Clock::now() + std::chrono::milliseconds(200);
        if (fd < 0) continue;
        // Above the limit the connection is accepted and closed at once instead of being left in
        // the backlog.
        if (tcp.size() >= config.maxDialogs) {
          ::close(fd);
          continue;
        }
        HPORT port = BeginDialog(fd, telnet[i], peer);
        // A port of 0 means BeginDialog did not take the line.
        if (port != 0) tcp[port] = peer;
      }
    }
    // Reaps every ended child without blocking; children of TCP lines match no terminal and are
    // only collected.
    for (pid_t pid; (pid = ::waitpid(-1, nullptr, WNOHANG)) > 0;) {
      for (auto& t : terminals) {
        if (t.child == pid) t.child = -1;
      }
    }
  }
  qv::service::ReportStopPending(2000, "stopping");
  for (auto& t : terminals) {
    // Removes the pty names the terminals were served under.
    if (t.pty) ::unlink(t.name.c_str());
  }
  // The dialog library's threads run to the end of the process: leave
  // without running destructors under them.
  std::cout.flush();
  ::_exit(0);
}
