// What every editing page of the sheet has in common.
#pragma once

#include <string>

#include "admin/panel/model/asker.h"

namespace qv::panel {

// The answer of a page asked to let itself be left (or the sheet be
// applied): `ok` false keeps the page up, with the focus on the control
// whose Values field is named by `focus` ("group", "password", "lifetime",
// "initTimeOut", ...; empty for none).
struct LeaveResult {
  bool ok = true;
  std::string focus;
};

// A write's failure: its message (error icon); false.
inline bool Refuse(Asker& asker, int message) {
  asker.Tell(message, Icon::kError);
  return false;
}

// The challenge types of the lists, in list order.
inline constexpr int kChallengeOff = 0;
inline constexpr int kChallengeUsersIn = 1;
inline constexpr int kChallengeAll = 2;
inline constexpr int kChallengeAllExcept = 3;
// "OFF", "Users in", "All users", "All users except".
const char* ChallengeName(int type);
// Types 1 and 3 name a group.
inline bool NeedsGroup(int type) { return type == kChallengeUsersIn || type == kChallengeAllExcept; }

}  // namespace qv::panel
