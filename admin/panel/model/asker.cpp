/*
 * Default Asker behaviour: the restart question is a Yes/No with No as the default, and progress
 * text is dropped. Also maps challenge types to names.
 */
#include "admin/panel/model/asker.h"

#include "admin/panel/model/page.h"
#include "admin/panel/model/texts.h"

namespace qv::panel {

Asker::~Asker() = default;

bool Asker::AskRestart() { return AskYesNo(kRestartText, Icon::kQuestion, true); }

void Asker::Progress(const std::string&) {}

const char* ChallengeName(int type) {
  static const char* const kNames[] = {"OFF", "Users in", "All users", "All users except"};
  // Types outside 0..3 give an empty name.
  return type >= 0 && type < 4 ? kNames[type] : "";
}

}  // namespace qv::panel
