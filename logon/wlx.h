/* Logon-module interface: what a logon host calls in a logon module, and the
 * services (the dispatch table) the host offers the module in return.
 *
 * A logon module is a shared library exporting the 19 entry points below. The
 * host loads it, calls WlxNegotiate and WlxInitialize once, then the SAS,
 * notice, lock, logoff and shutdown entry points, one at a time on one thread.
 * Strings of the interface are wide (WCHAR); names handed between modules
 * are owned by whoever allocated them with WlxAlloc and released with
 * WlxFree.
 *
 * A module may export QVFindDialogTemplate: the host looks its dialog
 * templates up through it (the module's instance handle is its library
 * handle).
 */
#ifndef QV_LOGON_WLX_H
#define QV_LOGON_WLX_H

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <wchar.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int BOOL;
typedef uint32_t DWORD;
typedef DWORD* PDWORD;
typedef unsigned int UINT;
typedef void* HANDLE;
typedef HANDLE* PHANDLE;
typedef void* PVOID;
typedef wchar_t WCHAR;
typedef WCHAR* PWSTR;
typedef const WCHAR* PCWSTR;
typedef HANDLE HWND;
typedef HANDLE HINSTANCE;
typedef HANDLE HDESK;
typedef intptr_t INT_PTR;
typedef uintptr_t ULONG_PTR;
typedef uintptr_t WPARAM;
typedef intptr_t LPARAM;
typedef PVOID PSID;

#ifndef TRUE
#define TRUE 1
#define FALSE 0
#endif

typedef struct LUID {
  uint32_t LowPart;
  int32_t HighPart;
} LUID, *PLUID;

/* Version of the interface a host and a module agree on. */
#define WLX_VERSION_1_3 0x00010003
#define WLX_CURRENT_VERSION WLX_VERSION_1_3

/* SAS types. */
#define WLX_SAS_TYPE_TIMEOUT 0
#define WLX_SAS_TYPE_CTRL_ALT_DEL 1
#define WLX_SAS_TYPE_SCRNSVR_TIMEOUT 2
#define WLX_SAS_TYPE_SCRNSVR_ACTIVITY 3
#define WLX_SAS_TYPE_USER_LOGOFF 4

/* SAS actions: what the module asks the host to do. */
#define WLX_SAS_ACTION_LOGON 1
#define WLX_SAS_ACTION_NONE 2
#define WLX_SAS_ACTION_LOCK_WKSTA 3
#define WLX_SAS_ACTION_LOGOFF 4
#define WLX_SAS_ACTION_SHUTDOWN 5
#define WLX_SAS_ACTION_PWD_CHANGED 6
#define WLX_SAS_ACTION_TASKLIST 7
#define WLX_SAS_ACTION_UNLOCK_WKSTA 8
#define WLX_SAS_ACTION_FORCE_LOGOFF 9
#define WLX_SAS_ACTION_SHUTDOWN_REBOOT 11

/* Message-box styles and answers used through WlxMessageBox. */
#define MB_OK 0x00000000u
#define MB_OKCANCEL 0x00000001u
#define MB_ICONHAND 0x00000010u
#define MB_ICONSTOP MB_ICONHAND
#define MB_ICONEXCLAMATION 0x00000030u
#define MB_SYSTEMMODAL 0x00001000u
#define IDOK 1
#define IDCANCEL 2

/* Window messages a dialog procedure receives. */
#define WM_INITDIALOG 0x0110u
#define WM_COMMAND 0x0111u

/* A dialog template named by number. */
#define MAKEINTRESOURCEW(i) ((PCWSTR)(uintptr_t)(uint16_t)(i))
#define IS_INTRESOURCE(p) (((uintptr_t)(p) >> 16) == 0)

typedef INT_PTR (*DLGPROC)(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

/* The network-provider notice: the names and password a module hands over
 * after a logon. Strings are allocated with WlxAlloc and freed by the
 * receiver with WlxFree; any may be null. */
typedef struct WLX_MPR_NOTIFY_INFO {
  PWSTR pszUserName;
  PWSTR pszDomain;
  PWSTR pszPassword;
  PWSTR pszOldPassword;
} WLX_MPR_NOTIFY_INFO, *PWLX_MPR_NOTIFY_INFO;

/* The logon token: what a module returns through phToken after a logon.
 * It names the account by its numeric user id; whoever holds the handle
 * closes it once with WlxCloseToken. */
typedef struct WLX_LOGON_TOKEN {
  uint32_t dwMagic; /* WLX_TOKEN_MAGIC */
  uint32_t uid;
  void (*Close)(struct WLX_LOGON_TOKEN* token);
} WLX_LOGON_TOKEN;
#define WLX_TOKEN_MAGIC 0x4E4B4F54u /* "TOKN" */

/* Strings of the interface (the C heap on both sides). */
static inline PWSTR WlxAlloc(size_t characters) {
  return (PWSTR)calloc(characters + 1, sizeof(WCHAR));
}
static inline void WlxFree(PVOID p) { free(p); }
static inline void WlxCloseToken(HANDLE token) {
  WLX_LOGON_TOKEN* t = (WLX_LOGON_TOKEN*)token;
  if (t != NULL && t->dwMagic == WLX_TOKEN_MAGIC && t->Close != NULL) t->Close(t);
}

typedef struct WLX_DESKTOP {
  DWORD Size;
  DWORD Flags;
  HDESK hDesktop;
  PWSTR pszDesktopName;
} WLX_DESKTOP, *PWLX_DESKTOP;

typedef struct WLX_CLIENT_CREDENTIALS_INFO_V1_0 {
  DWORD dwType;
  PWSTR pszUserName;
  PWSTR pszDomain;
  PWSTR pszPassword;
  BOOL fPromptForPassword;
} WLX_CLIENT_CREDENTIALS_INFO_V1_0, *PWLX_CLIENT_CREDENTIALS_INFO_V1_0;

/* The host's services, version 1.3: 24 operations in this order. */
typedef struct WLX_DISPATCH_VERSION_1_3 {
  void (*WlxUseCtrlAltDel)(HANDLE hWlx);
  void (*WlxSetContextPointer)(HANDLE hWlx, PVOID pWlxContext);
  void (*WlxSasNotify)(HANDLE hWlx, DWORD dwSasType);
  BOOL (*WlxSetTimeout)(HANDLE hWlx, DWORD Timeout);
  int (*WlxAssignShellProtection)(HANDLE hWlx, HANDLE hToken, HANDLE hProcess, HANDLE hThread);
  int (*WlxMessageBox)(HANDLE hWlx, HWND hwndOwner, PCWSTR lpszText, PCWSTR lpszTitle, UINT fuStyle);
  int (*WlxDialogBox)(HANDLE hWlx, HANDLE hInst, PCWSTR lpszTemplate, HWND hwndOwner,
                      DLGPROC dlgprc);
  int (*WlxDialogBoxParam)(HANDLE hWlx, HANDLE hInst, PCWSTR lpszTemplate, HWND hwndOwner,
                           DLGPROC dlgprc, LPARAM dwInitParam);
  int (*WlxDialogBoxIndirect)(HANDLE hWlx, HANDLE hInst, const void* hDialogTemplate,
                              HWND hwndOwner, DLGPROC dlgprc);
  int (*WlxDialogBoxIndirectParam)(HANDLE hWlx, HANDLE hInst, const void* hDialogTemplate,
                                   HWND hwndOwner, DLGPROC dlgprc, LPARAM dwInitParam);
  int (*WlxSwitchDesktopToUser)(HANDLE hWlx);
  int (*WlxSwitchDesktopToWinlogon)(HANDLE hWlx);
  int (*WlxChangePasswordNotify)(HANDLE hWlx, PWLX_MPR_NOTIFY_INFO pMprInfo, DWORD dwChangeInfo);
  BOOL (*WlxGetSourceDesktop)(HANDLE hWlx, PWLX_DESKTOP* ppDesktop);
  BOOL (*WlxSetReturnDesktop)(HANDLE hWlx, PWLX_DESKTOP pDesktop);
  BOOL (*WlxCreateUserDesktop)(HANDLE hWlx, HANDLE hToken, DWORD Flags, PWSTR pszDesktopName,
                               PWLX_DESKTOP* ppDesktop);
  int (*WlxChangePasswordNotifyEx)(HANDLE hWlx, PWLX_MPR_NOTIFY_INFO pMprInfo,
                                   DWORD dwChangeInfo, PWSTR ProviderName, PVOID Reserved);
  BOOL (*WlxCloseUserDesktop)(HANDLE hWlx, PWLX_DESKTOP pDesktop, HANDLE hToken);
  BOOL (*WlxSetOption)(HANDLE hWlx, DWORD Option, ULONG_PTR Value, ULONG_PTR* OldValue);
  BOOL (*WlxGetOption)(HANDLE hWlx, DWORD Option, ULONG_PTR* Value);
  void (*WlxWin31Migrate)(HANDLE hWlx);
  BOOL (*WlxQueryClientCredentials)(PWLX_CLIENT_CREDENTIALS_INFO_V1_0 pCred);
  BOOL (*WlxQueryInetConnectorCredentials)(PWLX_CLIENT_CREDENTIALS_INFO_V1_0 pCred);
  BOOL (*WlxDisconnect)(void);
} WLX_DISPATCH_VERSION_1_3, *PWLX_DISPATCH_VERSION_1_3;

#define WLX_DISPATCH_OPERATIONS 24

/* The 19 entry points of a logon module. */
typedef BOOL (*PFWLXNEGOTIATE)(DWORD dwWinlogonVersion, PDWORD pdwDllVersion);
typedef BOOL (*PFWLXINITIALIZE)(PWSTR lpWinsta, HANDLE hWlx, PVOID pvReserved,
                                PVOID pWinlogonFunctions, PVOID* pWlxContext);
typedef void (*PFWLXDISPLAYSASNOTICE)(PVOID pWlxContext);
typedef int (*PFWLXLOGGEDOUTSAS)(PVOID pWlxContext, DWORD dwSasType, PLUID pAuthenticationId,
                                 PSID pLogonSid, PDWORD pdwOptions, PHANDLE phToken,
                                 PWLX_MPR_NOTIFY_INFO pNprNotifyInfo, PVOID* pProfile);
typedef BOOL (*PFWLXACTIVATEUSERSHELL)(PVOID pWlxContext, PWSTR pszDesktopName,
                                       PWSTR pszMprLogonScript, PVOID pEnvironment);
typedef int (*PFWLXLOGGEDONSAS)(PVOID pWlxContext, DWORD dwSasType, PVOID pReserved);
typedef BOOL (*PFWLXISLOCKOK)(PVOID pWlxContext);
typedef void (*PFWLXDISPLAYLOCKEDNOTICE)(PVOID pWlxContext);
typedef int (*PFWLXWKSTALOCKEDSAS)(PVOID pWlxContext, DWORD dwSasType);
typedef BOOL (*PFWLXISLOGOFFOK)(PVOID pWlxContext);
typedef void (*PFWLXLOGOFF)(PVOID pWlxContext);
typedef void (*PFWLXSHUTDOWN)(PVOID pWlxContext, DWORD ShutdownType);
typedef BOOL (*PFWLXSCREENSAVERNOTIFY)(PVOID pWlxContext, BOOL* pSecure);
typedef BOOL (*PFWLXSTARTAPPLICATION)(PVOID pWlxContext, PWSTR pszDesktopName,
                                      PVOID pEnvironment, PWSTR pszCmdLine);
typedef BOOL (*PFWLXNETWORKPROVIDERLOAD)(PVOID pWlxContext, PWLX_MPR_NOTIFY_INFO pNprNotifyInfo);
typedef BOOL (*PFWLXDISPLAYSTATUSMESSAGE)(PVOID pWlxContext, HDESK hDesktop, DWORD dwOptions,
                                          PWSTR pTitle, PWSTR pMessage);
typedef BOOL (*PFWLXGETSTATUSMESSAGE)(PVOID pWlxContext, DWORD* pdwOptions, PWSTR pMessage,
                                      DWORD dwBufferSize);
typedef BOOL (*PFWLXREMOVESTATUSMESSAGE)(PVOID pWlxContext);
typedef BOOL (*PFCTXSETWLXPROCADDR)(PVOID pArgument);

/* Module attach and detach: a host (or a module loading another) calls a
 * module's DllMain, when it exports one, right after loading it the first
 * time (DLL_PROCESS_ATTACH; FALSE fails the load) and right before
 * unloading it (DLL_PROCESS_DETACH). */
#define DLL_PROCESS_DETACH 0
#define DLL_PROCESS_ATTACH 1
typedef BOOL (*PFDLLMAIN)(HINSTANCE instance, DWORD reason, PVOID reserved);

/* Dialog templates of a module (its resources). */
typedef enum QV_DLGITEM_KIND {
  QV_DLGITEM_ICON = 0,
  QV_DLGITEM_TEXT = 1,     /* static text */
  QV_DLGITEM_LABEL = 2,    /* label of the following edit control */
  QV_DLGITEM_EDIT = 3,
  QV_DLGITEM_PASSWORD = 4, /* edit without echo */
  QV_DLGITEM_BUTTON = 5
} QV_DLGITEM_KIND;

typedef struct QV_DLGITEM {
  int id; /* control id; -1 for none */
  QV_DLGITEM_KIND kind;
  const char* text;
} QV_DLGITEM;

typedef struct QV_DLGTEMPLATE {
  int id;
  const char* title;
  int count;
  const QV_DLGITEM* items;
} QV_DLGTEMPLATE;

/* The template `id` of a module, or null. */
typedef const QV_DLGTEMPLATE* (*PFQVFINDDIALOGTEMPLATE)(int id);

#ifdef __cplusplus
}
#endif

#endif /* QV_LOGON_WLX_H */
