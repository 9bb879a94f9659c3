// Shared by the normal and the test modes.
#pragma once

#include <array>
#include <string>

#include "dcfilter/filter.h"

namespace qv::dcfilter {

// The event inserts of a challenged logon (user, domain, workstation, logon
// identifier, "Network"), with room for a test result text.
struct Inserts {
  Inserts(const LogonNames& names, const std::string& domain);
  std::array<std::string, 6> texts;
  std::array<const char*, 6> pointers{};
};

// Takes the workstation's lock and challenges the user there with this
// machine's domain. 0 when let in; 0xC0002726 without the lock.
QVSTATUS ChallengeAtWorkstation(const LogonNames& names, Outcome* outcome);

}  // namespace qv::dcfilter
