// The proxy dialog of both test programs: user, domain and domain
// controller, and a Test button that authenticates through the proxy
// service with the agent runtime started for the dialog's life.
#pragma once

#include <string>

#include "tools/passprobe/probe.h"

namespace qv::probe {

// Control ids of the dialog.
inline constexpr int kIdProxyUser = 1001;
inline constexpr int kIdProxyDomain = 1002;
inline constexpr int kIdProxyController = 1003;

struct ProxyDialogOptions {
  // passprobe95: template 102, a plain domain field, the names limited to
  // 32, 32 and 64 characters and each required. Otherwise passprobe's
  // template 103: the domains in a drop-down list that takes typing and the
  // controller looked up.
  bool windows95 = false;
  std::string user;
  std::string domain;
  std::string controller;
};

// Runs the dialog until Exit (or its window is closed); the last test's
// outcome, kUsage when none ran to an answer.
Outcome RunProxyDialog(const RuntimeApi& api, const ProxyDialogOptions& options);

}  // namespace qv::probe
