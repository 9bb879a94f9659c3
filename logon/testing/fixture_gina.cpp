// A next logon module for tests: answers as its environment says and notes
// each call in the file named by FIXTURE_GINA_LOG.
//   FIXTURE_GINA_LOGON   action of WlxLoggedOutSAS (default 1, logon)
//   FIXTURE_GINA_UNLOCK  action of WlxWkstaLockedSAS (default 8, unlock)
//   FIXTURE_GINA_UID     uid of the logon token; "none": no token
//   FIXTURE_GINA_USER, FIXTURE_GINA_DOMAIN  names of the network-provider notice
// It exports none of the optional entry points.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "logon/challenge/wide.h"
#include "logon/wlx.h"

namespace {

void Note(const char* what) {
  const char* path = std::getenv("FIXTURE_GINA_LOG");
  if (path == nullptr) return;
  if (FILE* f = std::fopen(path, "a")) {
    std::fprintf(f, "%s\n", what);
    std::fclose(f);
  }
}

int EnvInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::atoi(v) : fallback;
}

void CloseToken(WLX_LOGON_TOKEN* token) {
  Note("CloseToken");
  delete token;
}

}  // namespace

extern "C" {

BOOL WlxNegotiate(DWORD, PDWORD version) {
  Note("WlxNegotiate");
  *version = WLX_VERSION_1_3;
  return TRUE;
}

BOOL WlxInitialize(PWSTR, HANDLE, PVOID, PVOID, PVOID* context) {
  Note("WlxInitialize");
  *context = nullptr;
  return TRUE;
}

void WlxDisplaySASNotice(PVOID) { Note("WlxDisplaySASNotice"); }

int WlxLoggedOutSAS(PVOID, DWORD, PLUID, PSID, PDWORD, PHANDLE token,
                    PWLX_MPR_NOTIFY_INFO notice, PVOID*) {
  Note("WlxLoggedOutSAS");
  int action = EnvInt("FIXTURE_GINA_LOGON", WLX_SAS_ACTION_LOGON);
  if (action != WLX_SAS_ACTION_LOGON) return action;
  const char* uid = std::getenv("FIXTURE_GINA_UID");
  if (uid != nullptr && std::string(uid) == "none") {
    *token = nullptr;
  } else {
    *token = new WLX_LOGON_TOKEN{WLX_TOKEN_MAGIC,
                                 uid != nullptr ? static_cast<uint32_t>(std::atoi(uid)) : getuid(),
                                 CloseToken};
  }
  const char* user = std::getenv("FIXTURE_GINA_USER");
  const char* domain = std::getenv("FIXTURE_GINA_DOMAIN");
  notice->pszUserName = user != nullptr ? qv::logon::AllocWide(user) : nullptr;
  notice->pszDomain = domain != nullptr ? qv::logon::AllocWide(domain) : nullptr;
  notice->pszPassword = qv::logon::AllocWide("secret");
  notice->pszOldPassword = nullptr;
  return action;
}

BOOL WlxActivateUserShell(PVOID, PWSTR, PWSTR, PVOID) {
  Note("WlxActivateUserShell");
  return TRUE;
}
int WlxLoggedOnSAS(PVOID, DWORD, PVOID) { return WLX_SAS_ACTION_NONE; }
BOOL WlxIsLockOk(PVOID) { return TRUE; }
void WlxDisplayLockedNotice(PVOID) {}
int WlxWkstaLockedSAS(PVOID, DWORD) {
  Note("WlxWkstaLockedSAS");
  return EnvInt("FIXTURE_GINA_UNLOCK", WLX_SAS_ACTION_UNLOCK_WKSTA);
}
BOOL WlxIsLogoffOk(PVOID) { return TRUE; }
void WlxLogoff(PVOID) { Note("WlxLogoff"); }
void WlxShutdown(PVOID, DWORD) { Note("WlxShutdown"); }

}  // extern "C"
