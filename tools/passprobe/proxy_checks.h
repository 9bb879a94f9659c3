// What passprobe checks before a proxy test: the caller's right to act for
// other users, the workstation's domain and its domain controller, looked up
// through the accounts layer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/passprobe/probe.h"

namespace qv::probe {

inline constexpr const char* kMsgNoWorkstationInfo =
    "Cannot get workstation information.\nThe Net Logon service not running or\nthe workstation is not "
    "member of a domain.\n%s";  // 1017
inline constexpr const char* kMsgNoTcbRight =
    "You must have the \"Act as part of the operating system\"\nright to perform Proxy Dazar authentication "
    "tests. You can\nenable this with the \"User Manager\" application under\nthe \"Advanced user rights\" "
    "option.";  // 1018

// The right to run proxy tests: root.
bool HasProxyRight();
// The file `CACertPath` of "SOFTWARE\\Tavrik\\QVNetwork" names exists.
bool RootCertificateInstalled();

// Whether the proxy test can run here: the agent runtime binds into `api`
// and the caller has the right. When the runtime binds without the right
// and the root certificate is installed (or its private key cannot be
// opened by this user), message 1018 is shown first.
bool ProxyTestAvailable(RuntimeApi* api);

// `format` with its "%s" replaced by `text`.
std::string FillMessage(const char* format, const std::string& text);

// The text of an accounts-layer status, for messages 1014 and 1017.
std::string AccountsErrorText(uint32_t status);

// The other domains this machine is told about (the per-domain settings of
// the accounts layer), as the proxy dialog lists them beside its own.
std::vector<std::string> OtherDomains(const std::string& own);

// A domain controller of `domain`, without leading backslashes: this
// computer when it is a controller of its own domain, else the accounts
// layer's answer. Returns the accounts-layer status (kOk when found).
uint32_t LookupController(const std::string& domain, std::string* controller);

// Fills `domain` (when empty) with the workstation's domain and `controller`
// (when empty) with its domain controller. On failure, `message` holds
// message 1017 or 1014 with the lookup's status; false.
bool ResolveDomain(std::string* domain, std::string* controller, std::string* message, bool controllerFallback95);

}  // namespace qv::probe
