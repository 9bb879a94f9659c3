// The system's registrations as the administration tools see and change
// them: which protections are installed, the logon-module chain, the
// remote-access security host, the network filter, and the PAM stacks the
// fronts stand in. Every routine works on the registry directly and returns
// a status; nothing here asks the user (the callers show the messages).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qv::admin {

inline constexpr char kWinlogonKey[] = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon";
inline constexpr char kRasKey[] = "SOFTWARE\\Microsoft\\RAS";
inline constexpr char kRasSecurityHostKey[] = "SOFTWARE\\Microsoft\\RAS\\SecurityHost";
inline constexpr char kRemoteAccessParametersKey[] =
    "SYSTEM\\CurrentControlSet\\Services\\RemoteAccess\\Parameters";
inline constexpr char kMsv10Key[] = "SYSTEM\\CurrentControlSet\\Control\\Lsa\\MSV1_0";
inline constexpr char kNetworkKey[] = "SOFTWARE\\Tavrik\\QVNetwork";
inline constexpr char kLogonGateLoadedMutex[] = "DETECT_LOGONGATE_LOADED";
inline constexpr uint32_t kSecurityHostTime = 300;
// Web: the agent's global metabase key.
inline constexpr char kWebGlobalPath[] = "/LM/W3SVC/LantraGlobal";

// Component statuses (text numbers; 0 when the protection can be set up).
inline constexpr uint32_t kLocalNotInstalled = 1000;
inline constexpr uint32_t kRasNotInstalled = 1001;
inline constexpr uint32_t kRemoteNotInstalled = 1002;
inline constexpr uint32_t kWebServerNotInstalled = 1003;
inline constexpr uint32_t kWebNotInstalled = 1004;
inline constexpr uint32_t kLocalAvailable = 1005;
inline constexpr uint32_t kRemoteAvailable = 1006;
inline constexpr uint32_t kWebAvailable = 1007;
inline constexpr uint32_t kLocalNoConfig = 1008;
inline constexpr uint32_t kRemoteNoConfig = 1009;
inline constexpr uint32_t kWebNoConfig = 1010;
inline constexpr uint32_t kNetworkNotInstalled = 1011;
inline constexpr uint32_t kNetworkAvailable = 1012;
inline constexpr uint32_t kNetworkFilterNotInstalled = 1013;
inline constexpr uint32_t kNetworkInitFailed = 1014;
inline constexpr uint32_t kNetworkNoConfig = 1015;
inline constexpr uint32_t kNetworkRootFailed = 1017;

// The text of a component status or of an administration message (256 to
// 281), or nullptr.
const char* AdminText(uint32_t number);

// ---- Component checks ----

struct LocalCheck {
  uint32_t status = 0;          // 0 or 1000
  bool challengeInForce = false;
};
// Repairs a `GinaDLL` that names the missing module by deleting it.
LocalCheck CheckLogonModule();

// A live holder of the "loaded" marker exists (not a leftover file).
bool LogonGateLoaded();
// Loaded while `GinaDLL` names another module.
bool LogonGateNotAtTop();

struct RemoteCheck {
  uint32_t status = 0;  // 0, 1001 (no dialhost or its keys) or 1002
  bool securityOn = false;
};
// Repairs a `DllPath` that names the missing module by deleting it.
RemoteCheck CheckRemoteAccess();

// 0, 1003 (neither webgated nor the nginx module) or 1004 (no web agent
// library in the system directory).
uint32_t CheckWeb();

// 0, 1011 (`Dazar` missing or 0) or 1013 (no `Auth0` or its file missing).
uint32_t CheckNetwork();

// ---- Registrations ----

// Puts `logongate` at the top of the logon-module chain (on) or takes it
// out (off). True on success.
bool SetLogonModuleChain(bool on);

// Registers `dialgate` as the remote-access security host (on) or removes
// the registration (off). True on success.
bool SetRasSecurityHost(bool on);

// Marks the network agent installed (`Dazar` = 1) and registers the network
// filter (`Auth0`); off removes `Auth0` when it names our filter.
bool SetNetworkFilterRegistration(bool on);

// ---- PAM stacks ----

enum class PamFront { kLogon, kNetwork };

// The PAM services a front is put into: REG_MULTI_SZ `LogonPamServices` /
// `NetworkPamServices` of "SOFTWARE\\Tavrik\\Admin", else "login" / "sshd".
std::vector<std::string> PamServices(PamFront front);

// The PAM configuration directory: <root>/etc/pam.d.
std::string PamDir();

// Adds the front's marked block to each configured service file that exists
// (after its "@include common-auth|account" line, else after its last
// auth|account line, else at the end) or removes the block, keeping every
// other line. Files are replaced atomically with their mode. True when every
// existing file was handled.
bool SetPamFront(PamFront front, bool on);
// Whether the service file holds the front's block.
bool PamFrontPresent(PamFront front, const std::string& service);

// ---- The logon module's pam-auth-update profile ----

inline constexpr char kLogonPamProfile[] = "logongate";
// Enables (on) or disables the profile <root>/usr/share/pam-configs/logongate
// with pam-auth-update (--root when a private root is set), which puts the
// logon module into common-auth and so into every service that includes it.
// First takes out the marked blocks earlier releases put into service files,
// so that no stack asks twice. True when common-auth then names the module
// (on) or not (off); else `error` says what failed.
bool SetLogonPamProfile(bool on, std::string* error);
// Whether <root>/etc/pam.d/common-auth names the logon module.
bool LogonPamProfileEnabled();

// ---- sshd ----

// The drop-in that lets sshd carry the passcode prompt (keyboard-interactive
// through PAM), copied from <root>/usr/share/tavrik/ssh/ into
// <root>/etc/ssh/sshd_config.d/.
inline constexpr char kSshDropInName[] = "10-tavrik-auth.conf";
std::string SshDropInPath();
std::string SshDropInTemplate();
enum class SshResult { kOk, kNoSshd, kWriteFailed, kCheckFailed };
// `sshd -t -f <root>/etc/ssh/sshd_config`.
SshResult CheckSshdConfig(std::string* detail);
// Installs the drop-in and checks the configuration with it (a drop-in that
// was not there before and fails the check is taken out again), or removes
// it.
SshResult SetSshDropIn(bool on, std::string* detail);

// The uninstaller's entry: takes the registrations out. `confirmNotAtTop`
// is asked (message 280, with its text) when `logongate` is loaded below
// another module; false cancels. 1 done, 0 cancelled.
using ConfirmFn = bool (*)(const std::string& text, void* context);
int DisableLantraWith(ConfirmFn confirmNotAtTop, void* context);

// The text of message 280 or 281 for the module `GinaDLL` names.
std::string ChainMessage(uint32_t number);
// Its four inserts: product, company, file and description.
std::vector<std::string> ChainMessageInserts();

}  // namespace qv::admin
