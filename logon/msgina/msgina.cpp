// The next logon module of the system: asks for the user name and password
// in a dialog of the host, checks them with PAM (the service named by
// `PamService` under HKEY_LOCAL_MACHINE "SOFTWARE\\Tavrik\\MSGINA", "login"
// when absent), and on success returns a logon token and the
// network-provider notice.
#include <pwd.h>
#include <security/pam_appl.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "logon/challenge/wide.h"
#include "logon/wlx.h"
#include "platform/eventtext/eventtext.h"
#include "platform/host/host.h"
#include "platform/registry/registry.h"
#include "platform/ui/dialog_window.h"

namespace {

constexpr char kModule[] = "MSGINA";
constexpr char kSettingsKey[] = "SOFTWARE\\Tavrik\\MSGINA";
// Template numbers the host hands back to QVFindDialogTemplate; both templates share the user and
// password control ids.
constexpr int kLogonTemplate = 1500;
constexpr int kUnlockTemplate = 1510;
constexpr int kUserControl = 1501;
constexpr int kPasswordControl = 1502;
// Both fields are limited to 255 characters, matching the 256-byte read buffer in EntryDlgProc.
constexpr size_t kFieldMax = 255;

const QV_DLGITEM kLogonItems[] = {
    {-1, QV_DLGITEM_TEXT, "Enter a user name and password that is valid for this system."},
    {-1, QV_DLGITEM_LABEL, "&User name:"},
    {kUserControl, QV_DLGITEM_EDIT, ""},
    {-1, QV_DLGITEM_LABEL, "&Password:"},
    {kPasswordControl, QV_DLGITEM_PASSWORD, ""},
    {IDOK, QV_DLGITEM_BUTTON, "OK"},
    {IDCANCEL, QV_DLGITEM_BUTTON, "Cancel"},
};

// In the unlock dialog the user control is static text showing the logged-on user, so the name
// cannot be edited.
const QV_DLGITEM kUnlockItems[] = {
    {-1, QV_DLGITEM_TEXT, "This computer is locked. Enter the password to unlock it."},
    {kUserControl, QV_DLGITEM_TEXT, ""},
    {-1, QV_DLGITEM_LABEL, "&Password:"},
    {kPasswordControl, QV_DLGITEM_PASSWORD, ""},
    {IDOK, QV_DLGITEM_BUTTON, "OK"},
    {IDCANCEL, QV_DLGITEM_BUTTON, "Cancel"},
};

const QV_DLGTEMPLATE kTemplates[] = {
    {kLogonTemplate, "Log On", static_cast<int>(sizeof kLogonItems / sizeof kLogonItems[0]),
     kLogonItems},
    {kUnlockTemplate, "Unlock Computer",
     static_cast<int>(sizeof kUnlockItems / sizeof kUnlockItems[0]), kUnlockItems},
};

// Writes through a volatile pointer so the zeroing is kept even though the string is cleared right
// after.
void Wipe(std::string& s) {
  volatile char* p = s.data();
  for (size_t i = 0; i < s.size(); ++i) p[i] = 0;
  s.clear();
}

// Created by WlxInitialize, handed back by the host on each call, and deleted by WlxShutdown.
struct Context {
  HANDLE hWlx = nullptr;
  const WLX_DISPATCH_VERSION_1_3* dispatch = nullptr;
  std::string user;  // logged on, "" when nobody is
};

struct Entry {
  std::string user;
  std::string password;
  // Clears the password when the entry leaves scope, on every return path of the SAS handlers.
  ~Entry() {
    Wipe(password);
  }
};

HINSTANCE g_instance = nullptr;

INT_PTR EntryDlgProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  // Static so that WM_COMMAND can reach the entry passed at WM_INITDIALOG; it also means only one
  // entry dialog can be open at a time.
  static Entry* entry = nullptr;
  if (message == WM_INITDIALOG) {
    entry = reinterpret_cast<Entry*>(lParam);
    qv::ui::SetWindowItemText(window, kUserControl, entry->user.c_str());
    qv::ui::LimitWindowItemText(window, kUserControl, kFieldMax);
    qv::ui::LimitWindowItemText(window, kPasswordControl, kFieldMax);
    return TRUE;
  }
  if (message != WM_COMMAND) return FALSE;
  // Any command ends the dialog: OK copies both fields first, and any other id ends it as cancel.
  if (wParam == IDOK && entry != nullptr) {
    char buffer[kFieldMax + 1];
    qv::ui::GetWindowItemText(window, kUserControl, buffer, sizeof buffer);
    entry->user = buffer;
    qv::ui::GetWindowItemText(window, kPasswordControl, buffer, sizeof buffer);
    entry->password = buffer;
    // Zeroes the stack copy of the password; the Entry keeps its own copy until Wipe.
    std::memset(buffer, 0, sizeof buffer);
  }
  // Cleared so that a later stray message cannot write into an entry that has gone out of scope.
  entry = nullptr;
  qv::ui::EndWindowDialog(window, wParam == IDOK ? IDOK : IDCANCEL);
  return TRUE;
}

std::string PamService() {
  // The setting is read on each check, so a changed value applies at the next logon.
  qv::reg::Key key;
  std::string service;
  if (key.Open(qv::reg::HKEY_LOCAL_MACHINE, kSettingsKey, qv::reg::KEY_QUERY_VALUE) ==
          qv::reg::ERROR_SUCCESS &&
      qv::reg::QueryString(key.get(), "PamService", &service) == qv::reg::ERROR_SUCCESS &&
      !service.empty()) {
    return service;
  }
  return "login";
}

struct Conversation {
  const Entry* entry;
  Context* context;
};

int Converse(int count, const struct pam_message** messages, struct pam_response** responses,
             void* data) {
  auto* c = static_cast<Conversation*>(data);
  // Counts outside 1..PAM_MAX_NUM_MSG are refused before anything is allocated.
  if (count <= 0 || count > PAM_MAX_NUM_MSG) return PAM_CONV_ERR;
  // calloc leaves resp null and resp_retcode zero for styles that need no answer; PAM frees the
  // array and its strings, hence calloc and strdup.
  auto* out = static_cast<struct pam_response*>(std::calloc(count, sizeof(struct pam_response)));
  if (out == nullptr) return PAM_BUF_ERR;
  for (int i = 0; i < count; ++i) {
    switch (messages[i]->msg_style) {
      case PAM_PROMPT_ECHO_OFF:
        // Echo-off prompts get the password and echo-on prompts get the user name, whatever the
        // prompt text says.
        out[i].resp = strdup(c->entry->password.c_str());
        break;
      case PAM_PROMPT_ECHO_ON:
        out[i].resp = strdup(c->entry->user.c_str());
        break;
      case PAM_ERROR_MSG:
      case PAM_TEXT_INFO:
        // PAM's error and info texts are shown as host message boxes, with the hand icon for
        // errors.
        if (c->context->dispatch != nullptr && messages[i]->msg != nullptr) {
          std::wstring text = qv::logon::Widen(messages[i]->msg);
          std::wstring caption = qv::logon::Widen("Log On");
          c->context->dispatch->WlxMessageBox(
              c->context->hWlx, nullptr, text.c_str(), caption.c_str(),
              messages[i]->msg_style == PAM_ERROR_MSG ? MB_ICONHAND : MB_OK);
        }
        break;
      default:
        break;
    }
  }
  *responses = out;
  return PAM_SUCCESS;
}

// PAM's word on the user name and password.
bool CheckPassword(Context* context, const Entry& entry) {
  // The conversation data lives in this stack frame, so it is valid only while the PAM calls below
  // run.
  Conversation c{&entry, context};
  struct pam_conv conv = {Converse, &c};
  pam_handle_t* pam = nullptr;
  std::string service = PamService();
  int r = pam_start(service.c_str(), entry.user.c_str(), &conv, &pam);
  // Authentication comes first, then account checks; the first failure's code is kept and the
  // later steps are skipped.
  if (r == PAM_SUCCESS) r = pam_authenticate(pam, 0);
  if (r == PAM_SUCCESS) r = pam_acct_mgmt(pam, 0);
  if (r != PAM_SUCCESS) {
    QV_TRACE(8, 6, kModule, "PAM (%s) refused user %s: %s", service.c_str(), entry.user.c_str(),
             pam != nullptr ? pam_strerror(pam, r) : "pam_start failed");
  }
  if (pam != nullptr) pam_end(pam, r);
  return r == PAM_SUCCESS;
}

int ShowEntry(Context* context, int templateId, Entry* entry) {
  if (context->dispatch == nullptr) return IDCANCEL;
  // The template number goes as a MAKEINTRESOURCEW pointer, and the host resolves it through
  // QVFindDialogTemplate in the library given by g_instance.
  return context->dispatch->WlxDialogBoxParam(context->hWlx, g_instance,
                                              MAKEINTRESOURCEW(templateId), nullptr, EntryDlgProc,
                                              reinterpret_cast<LPARAM>(entry));
}

void Tell(Context* context, const char* text) {
  std::wstring wide = qv::logon::Widen(text);
  std::wstring caption = qv::logon::Widen("Log On");
  context->dispatch->WlxMessageBox(context->hWlx, nullptr, wide.c_str(), caption.c_str(),
                                   MB_ICONHAND);
}

// Set as the token's close function, so the token is freed by the module that allocated it.
void CloseToken(WLX_LOGON_TOKEN* token) { delete token; }

}  // namespace

extern "C" {

BOOL DllMain(HINSTANCE instance, DWORD reason, PVOID) {
  // Keeps the handle the loader passes, which ShowEntry later gives the host so it can find this
  // module's templates.
  if (reason == DLL_PROCESS_ATTACH) g_instance = instance;
  return TRUE;
}

const QV_DLGTEMPLATE* QVFindDialogTemplate(int id) {
  for (const QV_DLGTEMPLATE& t : kTemplates) {
    if (t.id == id) return &t;
  }
  return nullptr;
}

BOOL WlxNegotiate(DWORD dwWinlogonVersion, PDWORD pdwDllVersion) {
  // Only hosts at version 1.3 or later are accepted, and the module always reports 1.3.
  if (dwWinlogonVersion < WLX_VERSION_1_3) return FALSE;
  *pdwDllVersion = WLX_VERSION_1_3;
  return TRUE;
}

BOOL WlxInitialize(PWSTR, HANDLE hWlx, PVOID, PVOID pWinlogonFunctions, PVOID* pWlxContext) {
  auto* context = new Context;
  context->hWlx = hWlx;
  context->dispatch = static_cast<const WLX_DISPATCH_VERSION_1_3*>(pWinlogonFunctions);
  *pWlxContext = context;
  return TRUE;
}

void WlxDisplaySASNotice(PVOID) {}

int WlxLoggedOutSAS(PVOID pWlxContext, DWORD, PLUID, PSID, PDWORD pdwOptions, PHANDLE phToken,
                    PWLX_MPR_NOTIFY_INFO pNprNotifyInfo, PVOID* pProfile) {
  auto* context = static_cast<Context*>(pWlxContext);
  // Outputs are cleared first, so every return other than a logon leaves no token, profile or
  // options behind.
  if (pdwOptions != nullptr) *pdwOptions = 0;
  if (pProfile != nullptr) *pProfile = nullptr;
  if (phToken != nullptr) *phToken = nullptr;
  Entry entry;
  if (ShowEntry(context, kLogonTemplate, &entry) != IDOK) return WLX_SAS_ACTION_NONE;
  if (!CheckPassword(context, entry)) {
    Tell(context, "The system could not log you on. Make sure your User name and password are "
                  "correct.");
    return WLX_SAS_ACTION_NONE;
  }
  struct passwd pw;
  struct passwd* found = nullptr;
  std::vector<char> buffer(16384);
  // The account is looked up after PAM agrees, to get the uid for the token; a name unknown to the
  // password database still ends as no action.
  if (getpwnam_r(entry.user.c_str(), &pw, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr) {
    return WLX_SAS_ACTION_NONE;
  }
  auto* token = new WLX_LOGON_TOKEN{WLX_TOKEN_MAGIC, pw.pw_uid, CloseToken};
  // With nowhere to return the token, it is freed at once.
  if (phToken != nullptr) {
    *phToken = token;
  } else {
    delete token;
  }
  if (pNprNotifyInfo != nullptr) {
    std::string computer;
    qv::host::GetComputerName(&computer);
    // The notice strings are allocated for the caller to free, and the password is handed over as
    // plain text.
    pNprNotifyInfo->pszUserName = qv::logon::AllocWide(entry.user.c_str());
    pNprNotifyInfo->pszDomain = qv::logon::AllocWide(computer.c_str());
    pNprNotifyInfo->pszPassword = qv::logon::AllocWide(entry.password.c_str());
    pNprNotifyInfo->pszOldPassword = nullptr;
  }
  // Remembered for the unlock dialog, which checks the password against this user.
  context->user = entry.user;
  return WLX_SAS_ACTION_LOGON;
}

BOOL WlxActivateUserShell(PVOID, PWSTR, PWSTR, PVOID) { return TRUE; }

int WlxLoggedOnSAS(PVOID, DWORD, PVOID) { return WLX_SAS_ACTION_NONE; }

BOOL WlxIsLockOk(PVOID) { return TRUE; }

void WlxDisplayLockedNotice(PVOID) {}

int WlxWkstaLockedSAS(PVOID pWlxContext, DWORD) {
  auto* context = static_cast<Context*>(pWlxContext);
  Entry entry;
  entry.user = context->user;
  if (ShowEntry(context, kUnlockTemplate, &entry) != IDOK) return WLX_SAS_ACTION_NONE;
  // Set again after the dialog, because OK copies the user control's text over it; the check
  // always uses the logged-on user.
  entry.user = context->user;
  if (!CheckPassword(context, entry)) {
    Tell(context, "The password is incorrect. The computer stays locked.");
    return WLX_SAS_ACTION_NONE;
  }
  return WLX_SAS_ACTION_UNLOCK_WKSTA;
}

BOOL WlxIsLogoffOk(PVOID) { return TRUE; }

void WlxLogoff(PVOID pWlxContext) { static_cast<Context*>(pWlxContext)->user.clear(); }

// The context is freed here, so no call may use it after shutdown.
void WlxShutdown(PVOID pWlxContext, DWORD) { delete static_cast<Context*>(pWlxContext); }

BOOL WlxScreenSaverNotify(PVOID, BOOL* pSecure) {
  if (pSecure != nullptr) *pSecure = TRUE;
  return TRUE;
}

}  // extern "C"
