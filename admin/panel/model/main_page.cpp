/*
 * Backs the sheet's Main page: it builds the version line and the four component lines from the
 * statuses copied at construction, and runs the authentication test by starting an external
 * program through the system hooks. Each status line goes through admin::StatusLine with that
 * component's "available" text, and every message reaches the user through the Asker.
 */
#include "admin/panel/model/main_page.h"

#include "admin/panel/model/system_hooks.h"
#include "admin/panel/model/texts.h"
#include "admin/registrations/registrations.h"
#include "admin/registrations/sheet_status.h"

namespace qv::panel {

MainPage::MainPage(Asker& asker, const ComponentStatuses& statuses, bool recordPresent)
    : asker_(asker), statuses_(statuses), recordPresent_(recordPresent) {}

std::string MainPage::VersionLine() const { return Format(1019, {QV_BUILD_VERSION}); }

std::string MainPage::LocalLine() const { return admin::StatusLine(statuses_.local, admin::kLocalAvailable); }
std::string MainPage::RemoteLine() const { return admin::StatusLine(statuses_.remote, admin::kRemoteAvailable); }
std::string MainPage::WebLine() const { return admin::StatusLine(statuses_.web, admin::kWebAvailable); }
std::string MainPage::NetworkLine() const {
  return admin::StatusLine(statuses_.network, admin::kNetworkAvailable);
}

bool MainPage::TestAuthentication() {
  // Without the record the warning is only advisory: the program is still started.
  if (!recordPresent_) asker_.Tell(246, Icon::kWarning);
  // An unset startProgram hook counts as a failure to start, the same as a hook that returns
  // false.
  if (Hooks().startProgram && Hooks().startProgram({"passprobe"})) return true;
  asker_.Tell(212, Icon::kWarning);
  return false;
}

}  // namespace qv::panel
