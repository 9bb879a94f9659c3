// The desktop that takes the user's input.
//
// The answer is the state of the active session on seat0 when logind can be
// asked: "Winlogon" while seat0 has no active session or a greeter holds it,
// "Screen-saver" while the active session is a lock screen, is locked
// (logind's LockedHint, where the desktop sets it) or the lock probe says so
// (its screen saver runs), "Default" otherwise, and also when there is no
// seat0 or no logind. The environment variable TAVRIK_INPUT_DESKTOP overrides
// the name (tests, machines without logind); TAVRIK_INPUT_SESSION then names
// its session.
#pragma once

#include <cstdint>
#include <string>

#include "qvstatus.h"

namespace qv::desktop {

inline constexpr const char* kDefaultDesktop = "Default";
inline constexpr const char* kScreenSaverDesktop = "Screen-saver";
inline constexpr const char* kWinlogonDesktop = "Winlogon";

struct InputDesktop {
  std::string name;     // one of the three names above
  std::string session;  // logind session id; "" when none
  uint32_t uid = 0;     // the session's user (0 when no session)
  std::string user;     // the session's user name
  std::string display;  // its X11 display (":0"), "" when none
  std::string type;     // "x11", "wayland", "tty", ... ("" when unknown)
  bool graphical() const { return type == "x11" || type == "wayland" || type == "mir"; }
};

// Fixes the answer for this process (the logon module, whose prompts are the
// logon screen's own, sets "Winlogon"); null or "" restores the query.
void SetInputDesktopForProcess(const char* name);

// Writes the input desktop's name; QV_OK (the query always yields a name).
QVSTATUS InputDesktopName(std::string& name);

// The input desktop with its session.
QVSTATUS QueryInputDesktop(InputDesktop& desktop);

// What tells two desktops apart: two users' sessions are both "Default".
std::string DesktopIdentity(const InputDesktop& desktop);
// The identity of the input desktop now.
QVSTATUS InputDesktopIdentity(std::string& identity);

// Asked about an active user session that logind does not report locked:
// true when its screen saver runs. One probe per process (nullptr: none).
typedef bool (*LockProbe)(const InputDesktop& desktop);
void SetLockProbe(LockProbe probe);

}  // namespace qv::desktop
