// The Main page: the version, the four component lines and the test button.
#pragma once

#include <cstdint>
#include <string>

#include "admin/panel/model/asker.h"

namespace qv::panel {

struct ComponentStatuses {
  uint32_t local = 0, remote = 0, web = 0, network = 0;  // 0: usable
};

class MainPage {
 public:
  MainPage(Asker& asker, const ComponentStatuses& statuses, bool recordPresent);

  // Text 1019 with the build version.
  std::string VersionLine() const;
  // The four lines: Local, Remote, Web, Network (status text, or 1005,
  // 1006, 1007, 1012 for a usable one).
  std::string LocalLine() const;
  std::string RemoteLine() const;
  std::string WebLine() const;
  std::string NetworkLine() const;
  const ComponentStatuses& statuses() const { return statuses_; }

  // "&Test Authentication with Vexa KEL/Server": warning 246 without the
  // configuration record, then starts `passprobe` without waiting; warning
  // 212 when it cannot. True when started.
  bool TestAuthentication();

 private:
  Asker& asker_;
  ComponentStatuses statuses_;
  bool recordPresent_;
};

}  // namespace qv::panel
