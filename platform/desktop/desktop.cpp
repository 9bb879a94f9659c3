/*
 * Works out which of three desktop names takes input now, and which logind session it belongs to.
 * QueryInputDesktop checks three sources in order: a name set for the process by
 * SetInputDesktopForProcess (guarded by a mutex), then the environment override, then logind's
 * view of seat0 through ReadActiveSession. ReadActiveSession asks sd-login for the session's class
 * and asks the system bus for its LockedHint. A lock probe installed by SetLockProbe, held in an
 * atomic, can then turn an unlocked Default desktop with a session into the screen saver.
 * InputDesktopName and InputDesktopIdentity run the query and keep only the name or the
 * name@session string.
 */
#include "platform/desktop/desktop.h"

#include <pwd.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-login.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace qv::desktop {
namespace {

// Atomic so SetLockProbe can swap it while another thread queries; nullptr means no probe.
std::atomic<LockProbe> g_probe{nullptr};

// logind's LockedHint of a session (false when it cannot be read).
bool LockedHint(const std::string& session) {
  // Every failure falls through to the cleanup below and returns false, so a hint that cannot be
  // read counts as unlocked.
  bool locked = false;
  sd_bus* bus = nullptr;
  sd_bus_message* reply = nullptr;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  const char* path = nullptr;
  // The calls short-circuit: GetSession is only called on an open bus, and the object path is only
  // read from a reply that exists.
  if (sd_bus_open_system(&bus) >= 0 &&
      sd_bus_call_method(bus, "org.freedesktop.login1", "/org/freedesktop/login1",
                         "org.freedesktop.login1.Manager", "GetSession", &error, &reply, "s",
                         session.c_str()) >= 0 &&
      sd_bus_message_read(reply, "o", &path) >= 0 && path != nullptr) {
    int value = 0;
    // An sd-bus error must be unset before it is passed to another call, so it is emptied here for
    // the property read.
    sd_bus_error_free(&error);
    if (sd_bus_get_property_trivial(bus, "org.freedesktop.login1", path,
                                    "org.freedesktop.login1.Session", "LockedHint", &error, 'b',
                                    &value) >= 0) {
      // The 'b' property arrives as an int; any nonzero value means locked.
      locked = value != 0;
    }
  }
  // Runs on every path; the unref and flush-close calls accept the null reply and bus left by an
  // earlier failure.
  sd_bus_error_free(&error);
  sd_bus_message_unref(reply);
  sd_bus_flush_close_unref(bus);
  return locked;
}

// A string answer of sd-login, freed here ("" on failure).
std::string Take(int result, char* value) {
  // Copies before freeing so the result owns its text; value is freed even when result reports
  // failure, and a negative result gives "".
  std::string out = (result >= 0 && value != nullptr) ? value : "";
  std::free(value);
  return out;
}

std::string UserName(uint32_t uid) {
  // getpwuid_r fills a fixed 1024-byte buffer, so an unknown uid, a lookup error or an entry
  // needing more room all give "".
  struct passwd entry {};
  struct passwd* found = nullptr;
  char buffer[1024];
  if (::getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) != 0 || found == nullptr) return "";
  return found->pw_name;
}

// The name of the active session's desktop, before the lock probe.
void ReadActiveSession(InputDesktop& d) {
  d.name = kDefaultDesktop;
  char* session = nullptr;
  uid_t uid = 0;
  int r = sd_seat_get_active("seat0", &session, &uid);
  if (r == -ENODATA || (r >= 0 && session == nullptr)) {
    // seat0 has no session in front: the greeter's turn.
    std::free(session);
    d.name = kWinlogonDesktop;
    return;
  }
  if (r < 0) return;  // no seat0 (a server): the default desktop
  // Passes 0 because sd_seat_get_active already succeeded; Take frees the string sd-login
  // allocated.
  d.session = Take(0, session);
  d.uid = uid;
  d.user = UserName(uid);
  char* value = nullptr;
  d.type = Take(sd_session_get_type(d.session.c_str(), &value), value);
  // Each getter allocates anew and Take frees it, so value is reset before the next call and a
  // getter that fails without writing leaves nothing stale to free.
  value = nullptr;
  d.display = Take(sd_session_get_display(d.session.c_str(), &value), value);
  value = nullptr;
  std::string kind = Take(sd_session_get_class(d.session.c_str(), &value), value);
  // A greeter wins over the lock checks, and the D-Bus LockedHint call only runs when the class is
  // not lock-screen.
  if (kind == "greeter") {
    d.name = kWinlogonDesktop;
  } else if (kind == "lock-screen" || LockedHint(d.session)) {
    d.name = kScreenSaverDesktop;
  }
}

}  // namespace

namespace {
std::mutex g_processLock;
std::string g_processDesktop;
}  // namespace

void SetInputDesktopForProcess(const char* name) {
  std::lock_guard<std::mutex> guard(g_processLock);
  // Null or empty stores "", which QueryInputDesktop treats as no answer set for the process.
  g_processDesktop = name != nullptr ? name : "";
}

QVSTATUS QueryInputDesktop(InputDesktop& desktop) {
  // Resets every field, so an early return leaves only the name filled in.
  desktop = InputDesktop{};
  {
    // A process that is itself the logon desktop (the logon module) says so.
    std::lock_guard<std::mutex> guard(g_processLock);
    // Returns before the override and the lock probe, so neither is consulted while a process
    // answer is set.
    if (!g_processDesktop.empty()) {
      desktop.name = g_processDesktop;
      return QV_OK;
    }
  }
  const char* forced = std::getenv("TAVRIK_INPUT_DESKTOP");
  // An empty override counts as unset and falls through to logind.
  if (forced != nullptr && *forced != '\0') {
    desktop.name = forced;
    const char* session = std::getenv("TAVRIK_INPUT_SESSION");
    desktop.session = session != nullptr ? session : "";
  } else {
    ReadActiveSession(desktop);
  }
  // Loaded once so the null test and the call use the same probe even if SetLockProbe runs
  // meanwhile.
  LockProbe probe = g_probe.load();
  // Only a Default desktop with a known session is probed; forced or logind Winlogon and
  // Screen-saver answers stay as they are.
  if (desktop.name == kDefaultDesktop && !desktop.session.empty() && probe != nullptr &&
      probe(desktop)) {
    desktop.name = kScreenSaverDesktop;
  }
  return QV_OK;
}

QVSTATUS InputDesktopName(std::string& name) {
  InputDesktop desktop;
  QVSTATUS status = QueryInputDesktop(desktop);
  name = desktop.name;
  return status;
}

std::string DesktopIdentity(const InputDesktop& desktop) {
  // Session c1 gives "Default@c1"; a greeter with no session gives plain "Winlogon".
  return desktop.session.empty() ? desktop.name : desktop.name + "@" + desktop.session;
}

QVSTATUS InputDesktopIdentity(std::string& identity) {
  InputDesktop desktop;
  QVSTATUS status = QueryInputDesktop(desktop);
  identity = DesktopIdentity(desktop);
  return status;
}

void SetLockProbe(LockProbe probe) { g_probe.store(probe); }

}  // namespace qv::desktop
