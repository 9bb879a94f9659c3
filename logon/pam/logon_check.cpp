/*
 * Runs one logon or unlock check for a PAM user. It fills the shared GateState with host handles,
 * the computer name and a SID built from the user's uid. It then decides whether the user is
 * challenged, and if so runs the challenge with every ui call routed to the given conversation.
 * CheckScope clears the per-check state and releases challenge resources on every return path.
 */
#include "logon/pam/logon_check.h"

#include <pwd.h>
#include <sys/types.h>

#include <vector>

#include "logon/challenge/challenge.h"
#include "logon/challenge/decision.h"
#include "logon/challenge/gate_state.h"
#include "logon/challenge/settings.h"
#include "logon/host/winlogon_services.h"
#include "platform/desktop/desktop.h"
#include "platform/eventtext/eventtext.h"
#include "platform/host/host.h"

namespace qv::logon {
namespace {

constexpr char kModule[] = "GNPAM";

// Builds the SID from the uid, e.g. uid 1000 gives "S-1-22-1-1000"; an unknown user or a failed
// lookup gives "".
std::string SidOf(const std::string& name) {
  struct passwd pw;
  struct passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (getpwnam_r(name.c_str(), &pw, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr) {
    return "";
  }
  return "S-1-22-1-" + std::to_string(pw.pw_uid);
}

// Releases what a check took: the client library and the runtime stay only
// for the check's life in a PAM caller.
struct CheckScope {
  ~CheckScope() {
    GateState& s = State();
    ReleaseChallengeResources();
    s.userSid.clear();
    s.fullUserName.clear();
    s.clientAddress = 0;
    desktop::SetInputDesktopForProcess(nullptr);
  }
};

}  // namespace

bool RunLogonCheck(const std::string& pamUser, bool unlock, Conversation& conversation,
                   HINSTANCE instance) {
  GateState& s = State();
  // Made before the state is filled, so every return below, early passes included, runs its
  // clean-up.
  CheckScope scope;
  s.instance = instance;
  s.hWlx = HostHandle();
  s.dispatch = HostDispatch();
  std::string computer;
  if (host::GetComputerName(&computer)) s.computerName = computer;
  desktop::SetInputDesktopForProcess(desktop::kWinlogonDesktop);
  s.userSid = SidOf(pamUser);

  // With the ScreenSaver setting off, an unlock passes without asking.
  if (unlock && !checkRegistryValue(kLogonGateKey, "ScreenSaver")) {
    QV_TRACE(8, 6, kModule, "Unlock check off");
    return true;
  }
  std::string user, domain;
  SplitAccountName(pamUser, s.computerName, &user, &domain);
  // Any decision other than kChallenge lets the user pass unasked.
  if (DecideForUser(user, domain) != Decision::kChallenge) return true;

  ConversationBackend backend(conversation);
  // Declared after the back end, so it unregisters before the back end is destroyed.
  ThreadBackendScope registered(&backend);
  return ChallengeUser(user.c_str(), domain.c_str()) == 1;
}

}  // namespace qv::logon
