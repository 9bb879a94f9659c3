#include "platform/desktop/desktop.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace qv::desktop {
namespace {

TEST(InputDesktop, EnvironmentOverridesTheSessionState) {
  std::string name;
  setenv("TAVRIK_INPUT_DESKTOP", "Screen-saver", 1);
  EXPECT_EQ(InputDesktopName(name), QV_OK);
  EXPECT_EQ(name, "Screen-saver");
  unsetenv("TAVRIK_INPUT_DESKTOP");
  // Without an override some name is always given; on a machine without a
  // locked graphical session it is the default desktop.
  EXPECT_EQ(InputDesktopName(name), QV_OK);
  EXPECT_TRUE(name == "Default" || name == "Screen-saver") << name;
}

// The logon module's prompts are the logon screen's own: a locked session
// must not make the desktop role refuse them.
TEST(InputDesktop, ProcessSettingWinsOverALockedSession) {
  std::string name;
  setenv("TAVRIK_INPUT_DESKTOP", "Screen-saver", 1);
  SetInputDesktopForProcess(kWinlogonDesktop);
  EXPECT_EQ(InputDesktopName(name), QV_OK);
  EXPECT_EQ(name, "Winlogon");
  SetInputDesktopForProcess(nullptr);
  EXPECT_EQ(InputDesktopName(name), QV_OK);
  EXPECT_EQ(name, "Screen-saver");
  unsetenv("TAVRIK_INPUT_DESKTOP");
}

}  // namespace
}  // namespace qv::desktop
