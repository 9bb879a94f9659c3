/*
 * Tests how the input desktop is chosen: the environment override, the identity string, the lock
 * probe and the per-process setting. The tests change process-wide environment variables and
 * globals, so each one restores them before it ends; state left set would change the answers later
 * tests get.
 */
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
  // Without an override some name is always given.
  EXPECT_EQ(InputDesktopName(name), QV_OK);
  // Without an override the answer depends on this machine's seat0, so only membership in the
  // three names is checked.
  EXPECT_TRUE(name == "Default" || name == "Screen-saver" || name == "Winlogon") << name;
}

TEST(InputDesktop, IdentityTellsTwoUsersDefaultDesktopsApart) {
  InputDesktop first, second, greeter;
  first.name = second.name = "Default";
  first.session = "c1";
  second.session = "c2";
  greeter.name = "Winlogon";
  EXPECT_NE(DesktopIdentity(first), DesktopIdentity(second));
  EXPECT_EQ(DesktopIdentity(first), "Default@c1");
  EXPECT_EQ(DesktopIdentity(greeter), "Winlogon");
}

// Globals because LockProbe is a plain function pointer that cannot capture; Probe records the
// session it was asked about and answers with g_saverRuns.
bool g_saverRuns = false;
std::string g_probedSession;
bool Probe(const InputDesktop& d) {
  g_probedSession = d.session;
  return g_saverRuns;
}

TEST(InputDesktop, TheLockProbeTurnsAnUnlockedSessionIntoTheScreenSaver) {
  setenv("TAVRIK_INPUT_DESKTOP", "Default", 1);
  setenv("TAVRIK_INPUT_SESSION", "c7", 1);
  SetLockProbe(&Probe);
  std::string identity;
  // The forced desktop stays Default on session c7 in both passes, so only the probe's answer
  // changes the name.
  for (bool runs : {false, true}) {
    g_saverRuns = runs;
    EXPECT_EQ(InputDesktopIdentity(identity), QV_OK);
    EXPECT_EQ(identity, runs ? "Screen-saver@c7" : "Default@c7");
    EXPECT_EQ(g_probedSession, "c7");
  }
  // The greeter's desktop is never asked about.
  g_probedSession.clear();
  // A forced Winlogon keeps c7 in its identity, but only Default is probed, so g_probedSession
  // stays empty.
  setenv("TAVRIK_INPUT_DESKTOP", "Winlogon", 1);
  EXPECT_EQ(InputDesktopIdentity(identity), QV_OK);
  EXPECT_EQ(identity, "Winlogon@c7");
  EXPECT_EQ(g_probedSession, "");
  // Clears the probe and both variables so later tests take the logind path.
  SetLockProbe(nullptr);
  unsetenv("TAVRIK_INPUT_DESKTOP");
  unsetenv("TAVRIK_INPUT_SESSION");
}

// The logon module's prompts are the logon screen's own: a locked session
// must not make the desktop role refuse them.
TEST(InputDesktop, ProcessSettingWinsOverALockedSession) {
  std::string name;
  setenv("TAVRIK_INPUT_DESKTOP", "Screen-saver", 1);
  // The process setting is read before the override, so Winlogon replaces the forced Screen-saver
  // until nullptr clears it.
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
