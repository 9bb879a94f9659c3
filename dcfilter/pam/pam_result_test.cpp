/*
 * Checks PamResult against a table of cases. Any failure status gives PAM_AUTH_ERR. An
 * unchallenged success gives PAM_IGNORE. A challenged success lets in only a PAM user equal to the
 * answered name, ignoring case; a prefix, an empty answer or a null user is refused.
 */
#include "dcfilter/pam/pam_result.h"

#include <gtest/gtest.h>
#include <security/pam_modules.h>

namespace qv::dcfilter {
namespace {

TEST(PamResult, OnlyTheChallengedUserIsLetIn) {
  const struct {
    NTSTATUS status;
    bool challenged;
    const char* answered;
    const char* pamUser;
    int result;
  } cases[] = {
      {STATUS_SUCCESS, false, "", "alice", PAM_IGNORE},  // not challenged, or a test mode
      {STATUS_SUCCESS, true, "alice", "alice", PAM_SUCCESS},
      {STATUS_SUCCESS, true, "ALICE", "alice", PAM_SUCCESS},
      {STATUS_SUCCESS, true, "mallory", "alice", PAM_AUTH_ERR},  // answered for another
      {STATUS_SUCCESS, true, "alic", "alice", PAM_AUTH_ERR},
      {STATUS_SUCCESS, true, "", "alice", PAM_AUTH_ERR},
      {STATUS_SUCCESS, true, "alice", nullptr, PAM_AUTH_ERR},
      {STATUS_LOGON_FAILURE, true, "alice", "alice", PAM_AUTH_ERR},
      {STATUS_LOGON_FAILURE, false, "", "alice", PAM_AUTH_ERR},
  };
  // Each row is tested on its own Outcome, so no state carries over between cases.
  for (const auto& c : cases) {
    Outcome o;
    o.challenged = c.challenged;
    o.user = c.answered;
    EXPECT_EQ(PamResult(c.status, o, c.pamUser), c.result) << c.answered << "/" << c.pamUser;
  }
}

}  // namespace
}  // namespace qv::dcfilter
