// logonhost: loads a logon module and drives it through negotiation,
// initialisation and the steps named on the command line, showing its boxes
// and dialogs through the ui back end (TAVRIK_UI).
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "logon/challenge/wide.h"
#include "logon/gate/module_loader.h"
#include "logon/host/user_shell.h"
#include "logon/host/winlogon_services.h"
#include "logon/wlx.h"
#include "platform/dynlib/dynlib.h"
#include "platform/dynlib/module_names.h"

namespace {

constexpr char kHelp[] =
    "Usage: logonhost [--module NAME] [--ctx] [--shell [--command TEXT]] [STEP...]\n"
    "\n"
    "Loads a logon module and drives it as the logon process does: attach,\n"
    "(with --ctx) CtxSetWlxProcAddr, WlxNegotiate, WlxInitialize, then each\n"
    "STEP in order, then detach. Boxes and dialogs go through the ui back end\n"
    "chosen by TAVRIK_UI (terminal, scripted, none). Each step prints one line\n"
    "\"<step>: <result>\".\n"
    "\n"
    "Options:\n"
    "  --module NAME  the module: a path, or a name as the settings give it\n"
    "                 (default \"logongate.dll\", i.e. liblogongate.so)\n"
    "  --ctx          call CtxSetWlxProcAddr before WlxNegotiate\n"
    "  --shell        after a logon, run the user's login shell as the user and\n"
    "                 wait for it (needs root): a console logon program\n"
    "  --command TEXT with --shell: run \"shell -c TEXT\" instead\n"
    "  --help         this text\n"
    "\n"
    "Steps (default: logon logoff shutdown):\n"
    "  logon        the logged-out SAS; prints the action and, for a logon,\n"
    "               the user; then activates the shell\n"
    "  unlock       the locked SAS (after lock checks); prints the action\n"
    "  screensaver  WlxScreenSaverNotify; prints its result\n"
    "  logoff       WlxIsLogoffOk and WlxLogoff; releases the logon token\n"
    "  shutdown     WlxShutdown\n"
    "\n"
    "Exit status: 0 when every step ran, 1 when the module could not be loaded\n"
    "or refused the negotiation, 2 for a usage error.\n";

// Lets each call site name the function type and export once; the ctx, negotiate, initialize,
// notice and screensaver calls test the result for null before calling.
template <typename Fn>
Fn Get(void* module, const char* name) {
  return qv::dynlib::EntryAs<Fn>(module, name);
}

// Names only the four actions the steps expect, and any other value prints as "other" next to its
// number.
const char* ActionName(int action) {
  switch (action) {
    case WLX_SAS_ACTION_LOGON:
      return "logon";
    case WLX_SAS_ACTION_NONE:
      return "none";
    case WLX_SAS_ACTION_UNLOCK_WKSTA:
      return "unlock";
    case WLX_SAS_ACTION_LOGOFF:
      return "logoff";
    default:
      return "other";
  }
}

// Zeroes each notice string before freeing it, because the module puts the password there, and
// nulls the pointer so a second call frees nothing.
void FreeNotice(WLX_MPR_NOTIFY_INFO* n) {
  for (PWSTR* p : {&n->pszUserName, &n->pszDomain, &n->pszPassword, &n->pszOldPassword}) {
    if (*p != nullptr) {
      std::memset(*p, 0, std::wcslen(*p) * sizeof(WCHAR));
      WlxFree(*p);
      *p = nullptr;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string module = qv::dynlib::kLogonGateModule;
  bool ctx = false;
  bool shell = false;
  std::string command;
  std::vector<std::string> steps;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--help") {
      std::fputs(kHelp, stdout);
      return 0;
    } else if (a == "--module" && i + 1 < argc) {
      module = argv[++i];
    } else if (a == "--ctx") {
      ctx = true;
    } else if (a == "--shell") {
      shell = true;
    } else if (a == "--command" && i + 1 < argc) {
      command = argv[++i];
    } else if (a == "logon" || a == "unlock" || a == "screensaver" || a == "logoff" ||
               a == "shutdown") {
      steps.push_back(a);
    } else {
      std::fprintf(stderr, "logonhost: unknown argument %s\n%s", a.c_str(), kHelp);
      return 2;
    }
  }
  // Steps run in the order given and may repeat; when none is named, the logon, logoff, shutdown
  // run applies.
  if (steps.empty()) steps = {"logon", "logoff", "shutdown"};

  qv::logon::LoadedModule loaded;
  if (!qv::logon::LoadModule(module, &loaded)) {
    std::printf("load: failed\n");
    return 1;
  }
  std::printf("load: ok\n");
  void* m = loaded.handle;
  int status = 0;
  if (ctx) {
    auto fn = Get<PFCTXSETWLXPROCADDR>(m, "CtxSetWlxProcAddr");
    // The proc-address argument passed is null; -1 marks a module without the export.
    std::printf("ctx: %d\n", fn != nullptr ? fn(nullptr) : -1);
  }
  DWORD version = 0;
  auto negotiate = Get<PFWLXNEGOTIATE>(m, "WlxNegotiate");
  // Negotiation counts as refused both when the export is missing and when the module answers
  // FALSE; in the first case version stays 0.
  BOOL agreed = negotiate != nullptr && negotiate(WLX_CURRENT_VERSION, &version);
  std::printf("negotiate: %d version 0x%X\n", agreed, version);
  std::fflush(stdout);
  PVOID context = nullptr;
  if (agreed) {
    std::wstring winsta = qv::logon::Widen("WinSta0");
    auto init = Get<PFWLXINITIALIZE>(m, "WlxInitialize");
    BOOL ok = init != nullptr &&
              init(winsta.data(), qv::logon::HostHandle(), nullptr,
                   const_cast<WLX_DISPATCH_VERSION_1_3*>(qv::logon::HostDispatch()), &context);
    std::printf("initialize: %d\n", ok);
    if (!ok) agreed = FALSE;
  }
  // A failed negotiation or initialisation skips every step but still closes the token, unloads
  // the module and exits with 1.
  if (!agreed) {
    status = 1;
    steps.clear();
  }
  HANDLE token = nullptr;
  for (const std::string& step : steps) {
    if (step == "logon") {
      if (auto notice = Get<PFWLXDISPLAYSASNOTICE>(m, "WlxDisplaySASNotice")) notice(context);
      WLX_MPR_NOTIFY_INFO info{};
      LUID id{};
      DWORD options = 0;
      PVOID profile = nullptr;
      // A token from an earlier logon step is released before the module hands out a new one, so
      // repeated logon steps do not pile up tokens.
      WlxCloseToken(token);
      token = nullptr;
      int action = Get<PFWLXLOGGEDOUTSAS>(m, "WlxLoggedOutSAS")(
          context, WLX_SAS_TYPE_CTRL_ALT_DEL, &id, nullptr, &options, &token, &info, &profile);
      if (action == WLX_SAS_ACTION_LOGON) {
        std::printf("logon: %d %s user %s\n", action, ActionName(action),
                    qv::logon::Narrow(info.pszUserName).c_str());
        std::wstring desktop = qv::logon::Widen("Default");
        BOOL activated = Get<PFWLXACTIVATEUSERSHELL>(m, "WlxActivateUserShell")(
            context, desktop.data(), nullptr, nullptr);
        // The shell runs only when asked for and the module agreed to activate it; stdout is
        // flushed first so the earlier lines come before the child's output.
        if (shell && activated) {
          std::fflush(stdout);
          std::printf("shell: %d\n", qv::logon::RunUserShell(token, command));
        }
      } else {
        std::printf("logon: %d %s\n", action, ActionName(action));
      }
      // Called on every path, including a refused logon, where the zero-initialised fields are
      // still null.
      FreeNotice(&info);
    } else if (step == "unlock") {
      // The results of the lock and logoff checks are ignored, and the step always goes on.
      Get<PFWLXISLOCKOK>(m, "WlxIsLockOk")(context);
      Get<PFWLXDISPLAYLOCKEDNOTICE>(m, "WlxDisplayLockedNotice")(context);
      int action = Get<PFWLXWKSTALOCKEDSAS>(m, "WlxWkstaLockedSAS")(context,
                                                                     WLX_SAS_TYPE_CTRL_ALT_DEL);
      std::printf("unlock: %d %s\n", action, ActionName(action));
    } else if (step == "screensaver") {
      BOOL secure = FALSE;
      auto fn = Get<PFWLXSCREENSAVERNOTIFY>(m, "WlxScreenSaverNotify");
      std::printf("screensaver: %d\n", fn != nullptr ? fn(context, &secure) : -1);
    } else if (step == "logoff") {
      Get<PFWLXISLOGOFFOK>(m, "WlxIsLogoffOk")(context);
      Get<PFWLXLOGOFF>(m, "WlxLogoff")(context);
      // Releasing the token here leaves a null token for the final close at exit.
      WlxCloseToken(token);
      token = nullptr;
      std::printf("logoff: done\n");
    } else if (step == "shutdown") {
      Get<PFWLXSHUTDOWN>(m, "WlxShutdown")(context, 0);
      std::printf("shutdown: done\n");
    }
    std::fflush(stdout);
  }
  // Releases a token left by a logon step with no logoff after it, before the module that created
  // the token is unloaded.
  WlxCloseToken(token);
  qv::logon::FreeModule(&loaded);
  return status;
}
