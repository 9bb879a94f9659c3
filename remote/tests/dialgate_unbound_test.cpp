// A program that exports no terminal functions (and no platform library to
// fall back on): the dialog library loads but refuses every dialog.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/dynlib/dynlib.h"
#include "platform/paths/test_root.h"
#include "remote/rasdlg.h"

namespace {

// Registers a global environment that gives this test binary a private root named
// "dialgate_unbound"; the pointer is kept only so that registration runs during static
// initialisation.
const auto* const kEnv =
    ::testing::AddGlobalTestEnvironment(new qv::paths::testing::PrivateRootEnvironment("dialgate_unbound"));

// Filled by Complete with the last message the library reported, so the test can check what the
// callback was given.
SECURITY_MESSAGE gLast;
int gCalls = 0;

// Completion callback handed to Begin: copies the message and counts each call, so the test can
// tell whether the failure was also reported through it.
uint32_t Complete(SECURITY_MESSAGE* m) {
  gLast = *m;
  ++gCalls;
  return 0;
}

// With no terminal functions bound, Begin on port 7 must return ERROR_NOT_READY and also report
// that same error once through Complete; End for port 7 is then expected to answer
// ERROR_INVALID_HANDLE.
TEST(DialgateUnbound, BeginAnswersNotReadyThroughTheCompletionToo) {
  void* lib = qv::dynlib::Open(std::string(std::getenv("QV_BUILD_DIR")) + "/lib/libdialgate.so");
  ASSERT_NE(lib, nullptr);
  auto begin = qv::dynlib::EntryAs<PRASSECURITYDIALOGBEGIN>(lib, "RasSecurityDialogBegin");
  auto end = qv::dynlib::EntryAs<PRASSECURITYDIALOGEND>(lib, "RasSecurityDialogEnd");
  ASSERT_NE(begin, nullptr);
  uint8_t send[16], recv[16];
  EXPECT_EQ(begin(7, send, sizeof send, recv, sizeof recv, Complete), static_cast<uint32_t>(ERROR_NOT_READY));
  EXPECT_EQ(gCalls, 1);
  EXPECT_EQ(gLast.dwMsgId, static_cast<uint32_t>(SECURITYMSG_ERROR));
  EXPECT_EQ(gLast.hPort, 7u);
  EXPECT_EQ(gLast.dwError, static_cast<uint32_t>(ERROR_NOT_READY));
  EXPECT_EQ(end(7), static_cast<uint32_t>(ERROR_INVALID_HANDLE));
}

}  // namespace
